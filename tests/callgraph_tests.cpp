// The tracer's call reconstruction (kernel-tracer/callgraph.c), built for
// user space, on synthetic event sequences whose calls are known.
extern "C" {
#include "callgraph.h"
}

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// One event and what the reconstruction must make of it: for a call its
// depth, end (-1: open at the window's end, 100), whether it has children
// and whether its end is only a bound; for every event the calls it ended,
// innermost first.
struct step {
    cg_kind kind;
    cg_stack stack;
    int pid, cpu;
    long long time;
    unsigned long sp;
    unsigned long fn, caller; // 0: unknown
    int depth;
    long long end;
    bool children;
    std::string closes;
    long long child_ns = -1;           // the time of its children; -1: not checked
    unsigned long ret = 0, target = 0; // its return address, and what the call there calls
    bool bound = false;
    bool jumped = false, iterator = false;
    unsigned long from = 0; // an interrupt's entry: the function it came in
};

struct scenario {
    const char *name;
    // cppcheck-suppress unusedStructMember ; read through GetParam()
    std::vector<step> steps;
    // What the kernel's text says: these functions call those directly.
    std::set<std::pair<unsigned long, unsigned long>> direct_calls = {};
};

// Directly, or (through) by way of one function that calls callee directly.
int calls_within(void *ctx, unsigned long fn, unsigned long callee, int through) {
    const auto &direct = static_cast<const scenario *>(ctx)->direct_calls;
    for (const auto &[from, to] : direct) {
        if (from == fn && (to == callee || (through != 0 && direct.count({to, callee}) != 0))) {
            return 1;
        }
    }
    return 0;
}

constexpr long long window_end = 100;

void PrintTo(const scenario &s, std::ostream *os) {
    *os << s.name;
}

class Reconstruction : public testing::TestWithParam<scenario> {};

TEST_P(Reconstruction, GivesEachCallItsNestingAndEnd) {
    const std::vector<step> &steps = GetParam().steps;
    auto state = std::make_unique<cg_state>();
    std::vector<cg_call> calls(steps.size());
    cg_begin(state.get(), calls.data(), static_cast<unsigned int>(calls.size()), calls_within,
             const_cast<scenario *>(&GetParam()));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const step &s = steps[i];
        const cg_input in{s.time,
                          s.sp,
                          s.fn,
                          s.caller,
                          s.ret,
                          s.target,
                          s.jumped,
                          s.iterator,
                          s.pid,
                          s.pid,
                          s.cpu,
                          static_cast<unsigned char>(s.kind),
                          static_cast<unsigned char>(s.stack),
                          0,
                          s.from};
        cg_feed(state.get(), static_cast<unsigned int>(i), &in);
    }
    cg_end(state.get(), window_end);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        const step &s = steps[i];
        std::string closes;
        for (unsigned int c = calls[i].first_closed; c != CG_NONE; c = calls[c].next_closed) {
            closes += (closes.empty() ? "" : ",") + std::to_string(c);
        }
        EXPECT_EQ(closes, s.closes);
        if (s.kind != CG_CALL) {
            continue;
        }
        EXPECT_EQ(calls[i].depth, s.depth);
        EXPECT_EQ((calls[i].flags & CG_OPEN) != 0, s.end < 0);
        EXPECT_EQ(calls[i].end, s.end < 0 ? window_end : s.end);
        EXPECT_EQ((calls[i].flags & CG_CHILDREN) != 0, s.children);
        EXPECT_EQ((calls[i].flags & CG_BOUND) != 0, s.bound);
        if (s.child_ns >= 0) {
            EXPECT_EQ(calls[i].child_ns, s.child_ns);
        }
    }
    EXPECT_EQ(state->untracked, 0U);
    // The open calls, chained, are those expected open.
    std::set<unsigned int> open;
    std::set<unsigned int> expected;
    for (unsigned int c = state->open_first; c != CG_NONE; c = calls[c].next_closed) {
        open.insert(c);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].kind == CG_CALL && steps[i].end < 0) {
            expected.insert(static_cast<unsigned int>(i));
        }
    }
    EXPECT_EQ(open, expected);
    EXPECT_EQ(state->open, expected.size());
}

// Task 1 on CPU 0 unless named; stack pointers fall as calls nest.
step call(long long t, unsigned long sp, int depth, long long end, bool children,
          std::string closes = "", cg_stack stack = CG_TASK, int pid = 1, int cpu = 0) {
    return {CG_CALL, stack, pid, cpu, t, sp, 0, 0, depth, end, children, std::move(closes)};
}
// A call of function fn from function caller.
step call_from(unsigned long fn, unsigned long caller, long long t, unsigned long sp, int depth,
               long long end, bool children, std::string closes = "") {
    step s = call(t, sp, depth, end, children, std::move(closes));
    s.fn = fn;
    s.caller = caller;
    return s;
}
// The same, its children's time checked.
step with_children_ns(step s, long long ns) {
    s.child_ns = ns;
    return s;
}
// The same, returning to ret, where a direct call calls target (0: an
// indirect call).
step at(step s, unsigned long ret, unsigned long target) {
    s.ret = ret;
    s.target = target;
    return s;
}
// The same, entered by a jump past another tracer's return trampoline.
step jumped(step s) {
    s.jumped = true;
    return s;
}
// The same, a tracepoint's iterator.
step iterator(step s) {
    s.iterator = true;
    return s;
}
// The same, an interrupt's entry that came in function fn.
step came_in(step s, unsigned long fn) {
    s.from = fn;
    return s;
}
// The same, its end a bound.
step bound(step s) {
    s.bound = true;
    return s;
}
step other(cg_kind kind, long long t, unsigned long sp, std::string closes = "",
           cg_stack stack = CG_TASK, int pid = 1, int cpu = 0) {
    return {kind, stack, pid, cpu, t, sp, 0, 0, 0, 0, false, std::move(closes)};
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Reconstruction,
    testing::Values(
        // a() { b() { c(); } d(); ...: d's entry at b's level ends c, then b.
        scenario{"nesting",
                 {with_children_ns(call(0, 1000, 0, -1, true), 99),
                  with_children_ns(call(1, 990, 1, 3, true), 1), call(2, 980, 2, 3, false),
                  call(3, 990, 1, -1, false, "2,1")}},
        // p() calls x(), moves its stack pointer down, then calls y(): y's
        // caller tells that x returned; z(), called from y, nests.
        scenario{"caller_moved_down",
                 {call_from(10, 0, 0, 1000, 0, -1, true), call_from(20, 10, 1, 990, 1, 2, false),
                  call_from(30, 10, 2, 970, 1, -1, true, "1"),
                  call_from(40, 30, 3, 960, 2, -1, false)}},
        // An entry at an open call's stack pointer and return address,
        // from an indirect call site, or the same function called again
        // from the same site: a sibling.
        scenario{"indirect_call_at_the_same_stack_pointer",
                 {call(0, 1000, 0, 5, false), call(5, 1000, 0, 6, false, "0"),
                  at(call_from(20, 10, 6, 1000, 0, 7, false, "1"), 0x15, 20),
                  at(call_from(20, 10, 7, 1000, 0, -1, false, "2"), 0x15, 20)}},
        // p() calls a() at 0x15, which jumps to b(), which jumps to c(),
        // which calls d(); each nests, as function_graph shows it, and all
        // end when p() calls e().
        scenario{"tail_calls",
                 {call_from(10, 0, 0, 1000, 0, -1, true),
                  at(call_from(20, 10, 1, 990, 1, 6, true), 0x15, 20),
                  at(call_from(30, 10, 2, 990, 2, 6, true), 0x15, 20),
                  at(call_from(40, 10, 3, 990, 3, 6, true), 0x15, 20),
                  at(call_from(50, 40, 4, 980, 4, 6, false), 0x45, 50),
                  at(call_from(60, 10, 6, 990, 1, -1, false, "4,3,2,1"), 0x16, 60)}},
        // A handler on the interrupt stack inside a(): its exit ends its
        // calls; a call left open there ends at the task's next event,
        // which also ends a()'s child b().
        scenario{"interrupt",
                 {call(0, 1000, 0, -1, true), other(CG_IRQ_ENTER, 1, 500, "", CG_IRQ),
                  call(2, 480, 0, 4, true, "", CG_IRQ), call(3, 470, 1, 4, false, "", CG_IRQ),
                  other(CG_IRQ_EXIT, 4, 490, "3,2", CG_IRQ), call(5, 990, 1, 7, false),
                  bound(call(6, 480, 0, 7, false, "", CG_IRQ)), call(7, 990, 1, -1, false, "6,5")}},
        // A handler on the task's own stack begins at depth 2, inside b();
        // h()'s entry above b's frame ends b, so the handler began at depth
        // 1: its exit ends h(), and e() is a()'s child, not h()'s.
        scenario{"handler_mark_follows_returns",
                 {with_children_ns(call(0, 1000, 0, -1, true), 98),
                  bound(call(1, 990, 1, 3, false)), other(CG_IRQ_ENTER, 2, 985),
                  call(3, 995, 1, 4, false, "1"), other(CG_IRQ_EXIT, 4, 995, "3"),
                  call(5, 990, 1, -1, false)}},
        // p() calls a(), then u(), not traced, which calls b() at a stack
        // pointer below a()'s: p()'s code calls u(), so a() had returned.
        // b() calls v(), not traced, which calls c(): b()'s code calls v(),
        // so c() nests in b().
        scenario{"untraced_caller",
                 {call_from(10, 0, 0, 1000, 0, -1, true), call_from(20, 10, 1, 990, 1, 2, false),
                  call_from(30, 90, 2, 960, 1, -1, true, "1"),
                  call_from(40, 95, 3, 900, 2, -1, false)},
                 {{10, 90}, {30, 95}}},
        // s() calls n(), which calls q(); then s() calls u(), not traced,
        // which calls v(), not traced, which calls c() below q()'s stack
        // pointer. No open call's code calls v(), but s()'s calls u(),
        // whose code does: n() and q() had returned, and c() nests in s().
        scenario{"untraced_caller_through_an_untraced_helper",
                 {call_from(10, 0, 0, 1000, 0, -1, true), call_from(20, 10, 1, 990, 1, 3, true),
                  call_from(21, 20, 2, 980, 2, 3, false),
                  call_from(30, 92, 3, 940, 1, -1, false, "2,1")},
                 {{10, 91}, {91, 92}, {20, 21}}},
        // x() calls y(), a leaf; then u(), not traced and called by no
        // open call's code, calls z() below y()'s stack pointer: the leaf
        // y() had returned, and z() nests in x().
        scenario{"untraced_caller_after_a_leaf",
                 {call_from(10, 0, 0, 1000, 0, -1, true), call_from(20, 10, 1, 990, 1, 2, false),
                  call_from(30, 99, 2, 950, 1, -1, false, "1")}},
        // The same, but z() enters a saved register frame or more below
        // y(): an interrupt's or exception's entry code, which y() may
        // have taken, may be the caller, so y() stays open.
        scenario{"untraced_caller_far_below_a_leaf",
                 {call_from(10, 0, 0, 1000, 0, -1, true), call_from(20, 10, 1, 990, 1, -1, true),
                  call_from(30, 99, 2, 800, 2, -1, false)}},
        // The same, but an interrupt came while y() ran: its exit code may
        // be the untraced caller, so y() stays open.
        scenario{"untraced_caller_after_an_interrupted_leaf",
                 {call_from(10, 0, 0, 1000, 0, -1, true), call_from(20, 10, 1, 990, 1, -1, true),
                  other(CG_IRQ_ENTER, 2, 500, "", CG_IRQ), other(CG_IRQ_EXIT, 3, 500, "", CG_IRQ),
                  call_from(30, 99, 4, 950, 2, -1, false)}},
        // q() calls p(), which calls a(), a leaf; an interrupt, whose
        // entry comes after its first call, comes in p(): a() had returned
        // before the interrupt's first event, which ends it. On its way
        // out, x() and y() enter a saved register frame below p(), called
        // by untraced code: they hang from p(), though q()'s code calls
        // y()'s caller. p()'s own call z() ends the way out.
        scenario{"interrupt_after_a_leaf",
                 {call_from(5, 0, 0, 1100, 0, -1, true), call_from(10, 5, 1, 1000, 1, -1, true),
                  call_from(20, 10, 2, 990, 2, 3, false), call(3, 480, 0, 4, false, "2", CG_IRQ),
                  came_in(other(CG_IRQ_ENTER, 4, 500, "3", CG_IRQ), 10),
                  other(CG_IRQ_EXIT, 5, 500, "", CG_IRQ), call_from(30, 99, 6, 800, 2, 7, false),
                  call_from(40, 98, 7, 800, 2, 8, false, "6"),
                  call_from(50, 10, 8, 990, 2, -1, false, "7")},
                 {{5, 98}}},
        // The same, the interrupt coming in a(): the way out hangs from it.
        scenario{"interrupt_in_a_leaf",
                 {call_from(5, 0, 0, 1100, 0, -1, true), call_from(10, 5, 1, 1000, 1, -1, true),
                  call_from(20, 10, 2, 990, 2, 7, true),
                  came_in(other(CG_IRQ_ENTER, 3, 500, "", CG_IRQ), 20),
                  other(CG_IRQ_EXIT, 4, 500, "", CG_IRQ), call_from(30, 99, 5, 800, 3, 6, false),
                  call_from(40, 98, 6, 800, 3, 7, false, "5"),
                  call_from(50, 10, 7, 990, 2, -1, false, "6,2")},
                 {{5, 98}}},
        // On the way out of an interrupt in p(), x() (a preemption's
        // scheduler, say) calls w(), which returns, then z() through code
        // no open call's text tells of: z() nests in x(), by the stack
        // pointer rule, not in p().
        scenario{"way_out_caller_unknown",
                 {call_from(5, 0, 0, 1100, 0, -1, true), call_from(10, 5, 1, 1000, 1, -1, true),
                  came_in(other(CG_IRQ_ENTER, 2, 500, "", CG_IRQ), 10),
                  other(CG_IRQ_EXIT, 3, 500, "", CG_IRQ), call_from(30, 99, 4, 800, 2, -1, true),
                  call_from(31, 30, 5, 790, 3, 6, false),
                  call_from(40, 97, 6, 785, 3, -1, false, "5")}},
        // The same, the interrupt's code unknown: the top call, a(), is
        // taken as the interrupted one.
        scenario{"interrupt_in_unknown_code",
                 {call_from(5, 0, 0, 1100, 0, -1, true), call_from(10, 5, 1, 1000, 1, -1, true),
                  call_from(20, 10, 2, 990, 2, 7, true), other(CG_IRQ_ENTER, 3, 500, "", CG_IRQ),
                  other(CG_IRQ_EXIT, 4, 500, "", CG_IRQ), call_from(30, 99, 5, 800, 3, 6, false),
                  call_from(40, 98, 6, 800, 3, 7, false, "5"),
                  call_from(50, 10, 7, 990, 2, -1, false, "6,2")},
                 {{5, 98}}},
        // a() calls p(), which calls r(); the switch is recorded deeper
        // than both (they returned unseen; r(), a leaf, is a bound). f()
        // and m(), entered after the switch, end with the next task's
        // first event, though f() ended p() and r() and so sits at a
        // shallower depth than the switch.
        scenario{"calls_after_a_switch_at_another_depth",
                 {call(0, 1000, 0, -1, true), call(1, 990, 1, 3, true),
                  bound(call(2, 980, 2, 3, false)), other(CG_SWITCH, 3, 900),
                  call(3, 990, 1, 5, true, "2,1"), bound(call(4, 980, 2, 5, false)),
                  call(5, 2000, 0, -1, false, "5,4", CG_TASK, 2)}},
        // A page fault in b() nests on the task stack, below b's frame.
        scenario{"page_fault",
                 {call(0, 1000, 0, -1, true), call(1, 990, 1, -1, true), call(2, 900, 2, 4, true),
                  call(3, 890, 3, 4, false), call(4, 980, 2, -1, false, "3,2")}},
        // a() switches out on CPU 0 and comes back on CPU 1: its time
        // includes the time away; another task's calls leave it open; the
        // system call's exit ends it.
        scenario{"switch",
                 {call(0, 1000, 0, 6, true), other(CG_SWITCH, 1, 900),
                  call(2, 2000, 0, -1, false, "", CG_TASK, 2),
                  call(3, 950, 1, 6, false, "", CG_TASK, 1, 1),
                  other(CG_SYSCALL, 6, 1100, "3,0", CG_TASK, 1, 1)}},
        // a() fires the switch through t(), the tracepoint's iterator,
        // which returns before the stack switch; b() runs on a()'s stack,
        // then c() and d() on the next task's stack (inside the switch, the
        // CPU still a()'s task's): t() and b() returned before c(), which
        // nests in a() as b() did; c() and d() end, d() a bound, at the
        // next task's first event.
        scenario{"calls_in_a_switch",
                 {call(0, 1000, 0, -1, true), iterator(bound(call(1, 990, 1, 3, false))),
                  other(CG_SWITCH, 2, 900), bound(call(3, 990, 1, 4, false, "1")),
                  call(4, 5000, 1, 6, true, "3", CG_NEXT_TASK),
                  bound(call(5, 4990, 2, 6, false, "", CG_NEXT_TASK)),
                  call(6, 2000, 0, -1, false, "5,4", CG_TASK, 2)}},
        // Another tracer took a()'s return address: b(), entered at a()'s
        // stack pointer with that tracer's trampoline as its return
        // address, was jumped to from a(), and nests in it; both end at
        // the next call at their stack pointer.
        scenario{"jumped_past_a_return_trampoline",
                 {call_from(10, 0, 0, 1000, 0, -1, true),
                  at(call_from(20, 10, 1, 990, 1, 3, true), 0x15, 20),
                  jumped(call(2, 990, 2, 3, false)), call(3, 990, 1, -1, false, "2,1")}},
        // A leaf on the way back to user space ends, a bound, at the next
        // system call's entry.
        scenario{"leaf_before_user_space",
                 {other(CG_SYSCALL, 0, 0), bound(call(1, 1000, 0, 5, false)),
                  other(CG_SYSCALL_ENTRY, 5, 0, "1"), call(6, 1000, 0, -1, false)}},
        // An NMI's calls end at the next event on a lower stack.
        scenario{"nmi",
                 {call(0, 1000, 0, -1, true), call(1, 300, 0, 3, true, "", CG_EXCEPTION),
                  bound(call(2, 290, 1, 3, false, "", CG_EXCEPTION)),
                  call(3, 990, 1, -1, false, "2,1")}},
        // The idle tasks share pid 0 and are told apart by CPU.
        scenario{"idle",
                 {call(0, 1000, 0, -1, true, "", CG_TASK, 0, 0),
                  call(1, 1000, 0, -1, false, "", CG_TASK, 0, 1),
                  call(2, 990, 1, -1, false, "", CG_TASK, 0, 0)}}),
    [](const testing::TestParamInfo<scenario> &info) { return std::string(info.param.name); });

// function_graph's marks of long calls, each from just over its bound.
TEST(DurationMark, MarksALongCallAsFunctionGraphDoes) {
    const struct {
        long long ns;
        char mark;
    } cases[] = {
        {0, ' '},         {10000, ' '},      {10001, '+'},      {100000, '+'},   {100001, '!'},
        {1000000, '!'},   {1000001, '#'},    {10000000, '#'},   {10000001, '*'}, {100000000, '*'},
        {100000001, '@'}, {1000000000, '@'}, {1000000001, '$'},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cg_duration_mark(c.ns), c.mark) << c.ns << " ns";
    }
}

} // namespace
