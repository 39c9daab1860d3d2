// Where the window's time went (kernel-tracer/analysis.c), built for user
// space with the call graph it reads, on synthetic event sequences whose
// figures are known. The opener is thread group 1; the window is 100 ns.
extern "C" {
#include "analysis.h"
#include "hist_bucket.h"
#include "resched_mark.h"
}

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr long long window_end = 100;
constexpr unsigned int cpus = 2;

struct step {
    an_input in;
    unsigned long sp; // where a call graph input is made of it
};

// An event of task pid (thread group tgid) on cpu, named after its pid.
an_input base(an_kind kind, long long t, int cpu, int pid, int tgid) {
    static const char *const names[] = {"swapper", "opener", "helper", "three", "four",
                                        "waker",   "six",    "busy",   "eight", "hog"};
    an_input in{};
    in.time = t;
    in.cpu = cpu;
    in.kind = static_cast<unsigned char>(kind);
    in.origin = static_cast<unsigned char>(kind);
    in.context = AN_IN_TASK;
    in.pid = pid;
    in.tgid = tgid;
    in.comm = names[pid % 10];
    return in;
}

// A switch from pid (at prev_prio) to next, pid leaving as `prev` (enum an_sleep).
step sw(long long t, int cpu, int pid, int tgid, int next, int next_prio, an_sleep prev,
        int prev_prio = -1) {
    an_input in = base(AN_SWITCH, t, cpu, pid, tgid);
    in.sw.next_pid = next;
    in.sw.next_prio = next_prio;
    in.sw.next_comm = base(AN_OTHER, 0, 0, next, 0).comm;
    in.sw.prev = static_cast<unsigned char>(prev);
    in.sw.prev_prio = prev_prio;
    in.preempt_off = 1;
    in.irqs_off = 1;
    return {in, 500};
}

// Task pid on cpu, in context, wakes woken for target_cpu.
step wake(long long t, int cpu, int pid, an_context context, int woken, int target_cpu) {
    an_input in = base(AN_WAKEUP, t, cpu, pid, pid == 1 || pid == 2 ? 1 : pid);
    in.context = static_cast<unsigned char>(context);
    in.wake.pid = woken;
    in.wake.cpu = target_cpu;
    return {in, 500};
}

// Timer id armed by task pid (in context) to expire at `expires` in
// its clock, or, with kind AN_TIMER_EXPIRE, expiring when its clock reads
// `now`.
step timer(an_kind kind, long long t, int cpu, int pid, an_context context, long long expires,
           long long now = 0, bool sleeper = true, unsigned long id = 0xabc) {
    an_input in = base(kind, t, cpu, pid, pid == 1 || pid == 2 ? 1 : pid);
    in.context = static_cast<unsigned char>(context);
    in.timer.id = id;
    in.timer.expires = expires;
    in.timer.now = now;
    in.timer.sleeper = sleeper ? 1 : 0;
    return {in, 500};
}

// Thread pid's contention for lock id, the lock naming its owner (0: none).
step lock_wait(long long t, int cpu, int pid, unsigned long id, an_lock type, int owner = 0,
               int owner_prio = 0) {
    an_input in = base(AN_LOCK_WAIT, t, cpu, pid, pid == 1 || pid == 2 ? 1 : pid);
    in.lock.id = id;
    in.lock.type = static_cast<unsigned char>(type);
    in.lock.owner = owner;
    in.lock.owner_prio = owner_prio;
    in.lock.owner_comm = base(AN_OTHER, 0, 0, owner, 0).comm;
    return {in, 0};
}

step lock_done(long long t, int cpu, int pid, unsigned long id) {
    an_input in = base(AN_LOCK_DONE, t, cpu, pid, pid == 1 || pid == 2 ? 1 : pid);
    in.lock.id = id;
    return {in, 0};
}

// Task pid sets boosted's priority from `from` to `to` by inheritance.
step boost(long long t, int cpu, int pid, int boosted, int from, int to) {
    an_input in = base(AN_BOOST, t, cpu, pid, pid == 1 || pid == 2 ? 1 : pid);
    in.boost.pid = boosted;
    in.boost.from = from;
    in.boost.to = to;
    in.boost.comm = base(AN_OTHER, 0, 0, boosted, 0).comm;
    return {in, 0};
}

step fn(long long t, int cpu, int pid, unsigned long sp, unsigned long ip = 0x100, int tgid = 1) {
    an_input in = base(AN_FUNCTION, t, cpu, pid, tgid);
    in.ip = ip;
    return {in, sp};
}

step sys(an_kind kind, long long t, int cpu, int pid, long nr, const char *name) {
    an_input in = base(kind, t, cpu, pid, 1);
    in.sys.nr = nr;
    in.sys.name = name;
    return {in, 0};
}

// A FUTEX_LOCK_PI call on the futex at addr, and its exit.
step futex_pi(an_kind kind, long long t, int cpu, int pid, unsigned long addr) {
    step s = sys(kind, t, cpu, pid, 202, "futex");
    s.in.sys.futex_pi = kind == AN_SYSCALL ? addr : 0;
    return s;
}

step handler(an_kind kind, long long t, int cpu, int pid, const char *name = "timer",
             int tgid = 1) {
    an_input in = base(kind, t, cpu, pid, tgid);
    in.handler = name;
    in.context =
        kind == AN_SOFTIRQ_ENTRY || kind == AN_SOFTIRQ_EXIT ? AN_IN_SOFTIRQ : AN_IN_HARDIRQ;
    return {in, 0};
}

// An event with interrupts and preemption off as given.
step flagged(step s, bool irqs_off, bool preempt_off) {
    s.in.irqs_off = irqs_off;
    s.in.preempt_off = preempt_off;
    return s;
}

// The call graph's view of an event, on its task's stack.
cg_input graph_input(const step &s) {
    cg_input in{};
    in.time = s.in.time;
    in.sp = s.sp;
    in.pid = s.in.pid;
    in.tgid = s.in.tgid;
    in.cpu = s.in.cpu;
    in.stack = CG_TASK;
    in.ip = s.in.ip;
    switch (s.in.kind) {
    case AN_FUNCTION:
        in.kind = CG_CALL;
        break;
    case AN_SYSCALL:
        in.kind = CG_SYSCALL_ENTRY;
        break;
    case AN_SYS_EXIT:
        in.kind = CG_SYSCALL;
        break;
    case AN_HARDIRQ_ENTRY:
    case AN_SOFTIRQ_ENTRY:
        in.kind = CG_IRQ_ENTER;
        break;
    case AN_HARDIRQ_EXIT:
    case AN_SOFTIRQ_EXIT:
        in.kind = CG_IRQ_EXIT;
        break;
    case AN_SWITCH:
        in.kind = CG_SWITCH;
        break;
    default:
        in.kind = CG_EVENT;
    }
    return in;
}

std::string num(unsigned long long n) {
    return std::to_string(n);
}

std::string hex(unsigned long long n) {
    char digits[24];
    const int length = std::snprintf(digits, sizeof(digits), "%llx", n);
    return std::string(digits, length > 0 ? static_cast<std::size_t>(length) : 0U);
}

std::string split(const an_summary &s) {
    return "run " + num(s.running) + " pre " + num(s.preempted) + " woken " + num(s.woken) + " S " +
           num(s.sleeping[AN_SLEEP_S]) + " D " + num(s.sleeping[AN_SLEEP_D]) + " other " +
           num(s.sleeping[AN_SLEEP_OTHER]);
}

// A list's ranked entries: "name-pid prio:ns" for tasks, "name countx:ns".
std::string ranked(const an_list &l, bool tasks) {
    std::string out;
    const an_tally *t = nullptr;
    for (int k = 0; (t = an_top(&l, k)) != nullptr; ++k) {
        out += (k ? ", " : "") + std::string(t->name);
        out += tasks
                   ? "-" + std::to_string(t->pid) + " " + std::to_string(t->prio) + ":" + num(t->ns)
                   : " " + num(t->count) + "x:" + num(t->ns);
    }
    return out;
}

std::string wakeups(const an_summary &s) {
    static const char *const contexts[] = {"task", "softirq", "hardirq"};
    std::string out = num(s.wakeups) + ":";
    for (const an_wakeup &w : s.wake) {
        if (w.comm[0]) {
            out += (out.back() == ':' ? " " : ", ") + std::string(w.comm) + "-" +
                   std::to_string(w.pid) + " " + contexts[w.context] + " cpu" +
                   std::to_string(w.cpu) + " +" + num(w.delay);
        }
    }
    return out;
}

std::string handlers(const an_summary &s) {
    return "hard " + num(s.hardirqs) + ":" + num(s.hardirq_ns) + " soft " + num(s.softirqs) + ":" +
           num(s.softirq_ns) + "; " + ranked(s.handlers, false);
}

std::string calls(const an_summary &s) {
    std::string out;
    for (const an_call &c : s.call) {
        if (c.ns) {
            out += (out.empty() ? "" : ", ") + hex(c.ip) + ":" + num(c.ns) + "/" + num(c.self);
        }
    }
    return out;
}

std::string stretch(const an_longest &o) {
    if (!o.ns) {
        return "none";
    }
    return "cpu" + std::to_string(o.cpu) + " " + num(o.ns) + " " +
           (o.ip ? "ip " + hex(o.ip) : "kind " + num(o.origin));
}

std::string task(const an_task &t) {
    return std::string(t.comm) + "-" + std::to_string(t.pid) + " " + std::to_string(t.prio);
}

// "type id ns held owner-pid prio (how) boost A>B blocked task:ns released task".
std::string waited(const an_lock_wait &l) {
    static const char *const types[] = {"mutex", "rt_mutex", "rwsem", "spin", "futex", "lock"};
    static const char *const found[] = {"", "field", "boost", "release"};
    std::string out = std::string(types[l.type]) + " " + hex(l.id) + " " + num(l.ns);
    if (l.found != AN_OWNER_NONE) {
        out += " held " + task(l.owner) + " (" + found[l.found] + ")";
    }
    if (l.boost_to >= 0) {
        out += " boost " + std::to_string(l.boost_from) + ">" + std::to_string(l.boost_to);
    }
    if (l.owner_blocked) {
        out += " blocked " + task(l.owner_blocker) + ":" + num(l.owner_blocked);
    }
    if (l.releaser.pid > 0) {
        out += " released " + task(l.releaser);
    }
    return out;
}

// "[late L: ]blocker-pid prio:ns <- the task it held up <- ... <- the thread".
std::string cause(const an_cause &c) {
    if (!c.ns) {
        return "none";
    }
    if (c.by_lock) {
        return "lock: " + task(c.blocker) + ":" + num(c.ns) + " <- " + task(c.chain[0]) + ": " +
               waited(c.lock);
    }
    std::string out = c.late >= 0 ? "late " + std::to_string(c.late) + ": " : "";
    out += task(c.blocker) + ":" + num(c.ns);
    for (unsigned int k = c.steps + 1; k-- > 0;) {
        out += " <- " + task(c.chain[k]);
    }
    return out;
}

// "count: pid due:woken/running, ...", the latest to run first.
std::string timer_sleeps(const an_summary &s) {
    std::string out = std::to_string(s.timer_sleeps) + ":";
    for (const an_timer_sleep &l : s.late) {
        if (l.pid) {
            out += " " + std::to_string(l.pid) + " " + num(l.due) + ":" + num(l.woken) + "/" +
                   num(l.running);
        }
    }
    return out;
}

// "count:ns; the longest".
std::string locks(const an_summary &s) {
    return num(s.lock_waits) + ":" + num(s.lock_ns) +
           (s.lock_waits ? "; " + waited(s.lock) : std::string());
}

// The cause's stretches: "KIND task-pid@tgid>other-pid from-to, ...".
std::string spans(const an_state &a) {
    static const char *const kinds[] = {"waited", "held_up", "woken_late", "lock_wait",
                                        "lock_held"};
    an_span span[AN_SPANS];
    const unsigned int n = an_cause_spans(&a, span);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += (i ? ", " : "") + std::string(kinds[span[i].kind]) + " " + span[i].task.comm + "-" +
               std::to_string(span[i].task.pid) + "@" + std::to_string(span[i].tgid) + ">" +
               span[i].other.comm + "-" + std::to_string(span[i].other.pid) + " " +
               num(span[i].from) + "-" + num(span[i].to);
    }
    return out;
}

// Each figure by name, as the cases expect it.
std::map<std::string, std::string> figures(const an_summary &s) {
    return {{"threads", num(s.threads)},
            {"split", split(s)},
            {"instead", ranked(s.instead, true)},
            {"woken", wakeups(s)},
            {"handlers", handlers(s)},
            {"syscalls", ranked(s.syscalls, false)},
            {"calls", calls(s)},
            {"irqs_off", stretch(s.off[AN_IRQS_OFF])},
            {"preempt_off", stretch(s.off[AN_PREEMPT_OFF])},
            {"cause", cause(s.cause)},
            {"timer_sleeps", timer_sleeps(s)},
            {"locks", locks(s)}};
}

struct scenario {
    const char *name;
    // cppcheck-suppress unusedStructMember ; read through GetParam()
    std::vector<step> steps;
    // cppcheck-suppress unusedStructMember ; read through GetParam()
    std::map<std::string, std::string> expect;
    bool wakeups = true; // the window's wakeups are fed
};

void PrintTo(const scenario &s, std::ostream *os) {
    *os << s.name;
}

class Analysis : public testing::TestWithParam<scenario> {};

TEST_P(Analysis, GivesTheKnownFigures) {
    const scenario &sc = GetParam();
    auto graph = std::make_unique<cg_state>();
    auto state = std::make_unique<an_state>();
    std::vector<cg_call> records(sc.steps.size());
    std::vector<an_cpu> cpu(cpus);
    cg_begin(graph.get(), records.data(), static_cast<unsigned int>(records.size()), nullptr,
             nullptr);
    an_begin(state.get(), cpu.data(), cpus, 1, window_end, sc.wakeups ? 1 : 0);
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const cg_input in = graph_input(sc.steps[i]);
        cg_feed(graph.get(), static_cast<unsigned int>(i), &in);
        an_feed(state.get(), &sc.steps[i].in);
        an_feed_calls(state.get(), records.data(), records[i].first_closed);
    }
    cg_end(graph.get(), window_end);
    an_feed_calls(state.get(), records.data(), graph->open_first);
    an_end(state.get());
    std::map<std::string, std::string> got = figures(*an_figures(state.get()));
    got["spans"] = spans(*state);
    for (const auto &[key, value] : sc.expect) {
        EXPECT_EQ(got.at(key), value) << key;
    }
    // Every thread's time is accounted for, once.
    const an_summary &s = *an_figures(state.get());
    EXPECT_EQ(s.running + s.preempted + s.woken + s.sleeping[AN_SLEEP_S] + s.sleeping[AN_SLEEP_D] +
                  s.sleeping[AN_SLEEP_OTHER],
              window_end * s.threads);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Analysis,
    testing::Values(
        // The opener runs, is preempted by busy (7) for 20, runs, sleeps
        // interruptibly for 20, is woken from a hard interrupt and waits
        // 10 behind the idle task, then runs to the end.
        scenario{"preempted_then_woken",
                 {fn(0, 0, 1, 900), sw(10, 0, 1, 1, 7, 49, AN_RUNNABLE),
                  sw(30, 0, 7, 7, 1, 120, AN_SLEEP_S), sw(40, 0, 1, 1, 0, 120, AN_SLEEP_S),
                  wake(60, 1, 5, AN_IN_HARDIRQ, 1, 0), sw(70, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"threads", "1"},
                  {"split", "run 50 pre 20 woken 10 S 20 D 0 other 0"},
                  {"instead", "busy-7 49:20, swapper-0 120:10"},
                  {"woken", "1: waker-5 hardirq cpu1 +10"},
                  {"cause", "busy-7 49:20 <- opener-1 120"}}},
        // Uninterruptible and other sleeps are told apart from S.
        scenario{"sleep_states",
                 {fn(0, 0, 1, 900), sw(10, 0, 1, 1, 0, 120, AN_SLEEP_D),
                  wake(30, 0, 5, AN_IN_TASK, 1, 0), sw(30, 0, 0, 0, 1, 120, AN_RUNNABLE),
                  sw(50, 0, 1, 1, 0, 120, AN_SLEEP_OTHER), wake(80, 0, 0, AN_IN_SOFTIRQ, 1, 0),
                  sw(90, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"split", "run 40 pre 0 woken 10 S 0 D 20 other 30"},
                  {"woken", "2: swapper-0 softirq cpu0 +10, waker-5 task cpu0 +0"},
                  {"cause", "none"},
                  {"spans", ""}}},
        // Woken on CPU 0 for CPU 1: what ran on CPU 1 meanwhile ran
        // instead, not what ran on the waker's CPU.
        scenario{"woken_for_another_cpu",
                 {sw(0, 1, 0, 0, 7, 50, AN_RUNNABLE), fn(1, 0, 1, 900),
                  sw(10, 0, 1, 1, 9, 120, AN_SLEEP_S), wake(20, 0, 9, AN_IN_TASK, 1, 1),
                  sw(60, 1, 7, 7, 1, 120, AN_RUNNABLE)},
                 {{"split", "run 50 pre 0 woken 40 S 10 D 0 other 0"},
                  {"instead", "busy-7 50:40"},
                  {"woken", "1: hog-9 task cpu0 +40"}}},
        // The opener sleeps; an interrupt on CPU 1 wakes waker (5), which
        // waits 50 behind busy (7) there, then wakes the opener: busy held
        // the opener up through its waker. The chain stops at the
        // interrupt.
        scenario{"waker_held_up",
                 {sw(0, 1, 0, 0, 7, 49, AN_RUNNABLE), fn(1, 0, 1, 900),
                  sw(10, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(20, 1, 7, AN_IN_HARDIRQ, 5, 1),
                  sw(70, 1, 7, 7, 5, 98, AN_RUNNABLE), wake(72, 1, 5, AN_IN_TASK, 1, 0),
                  sw(75, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"split", "run 35 pre 0 woken 3 S 62 D 0 other 0"},
                  {"cause", "busy-7 49:50 <- waker-5 98 <- opener-1 120"},
                  {"spans", "waited waker-5@5>busy-7 20-70, held_up busy-7@7>waker-5 20-70, "
                            "woken_late opener-1@1>waker-5 20-75"}}},
        // The same, busy preempted for a moment before the waker's wait:
        // its run before the wait does not hide the one inside it.
        scenario{"waker_held_up_by_a_task_that_ran_before",
                 {sw(0, 1, 0, 0, 7, 49, AN_RUNNABLE), sw(5, 1, 7, 7, 6, 0, AN_RUNNABLE),
                  sw(6, 1, 6, 6, 7, 49, AN_SLEEP_S), fn(7, 0, 1, 900),
                  sw(10, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(20, 1, 7, AN_IN_HARDIRQ, 5, 1),
                  sw(70, 1, 7, 7, 5, 98, AN_RUNNABLE), wake(72, 1, 5, AN_IN_TASK, 1, 0),
                  sw(75, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"cause", "busy-7 49:50 <- waker-5 98 <- opener-1 120"}}},
        // The same, the stop task (6) taking 1 of busy's run inside the
        // waker's wait: busy's time is its runs in the wait, both of them.
        scenario{"waker_held_up_by_a_task_switched_out_for_a_moment",
                 {sw(0, 1, 0, 0, 7, 49, AN_RUNNABLE), fn(1, 0, 1, 900),
                  sw(10, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(20, 1, 7, AN_IN_HARDIRQ, 5, 1),
                  sw(40, 1, 7, 7, 6, 0, AN_RUNNABLE), sw(41, 1, 6, 6, 7, 49, AN_SLEEP_S),
                  sw(70, 1, 7, 7, 5, 98, AN_RUNNABLE), wake(72, 1, 5, AN_IN_TASK, 1, 0),
                  sw(75, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"cause", "busy-7 49:49 <- waker-5 98 <- opener-1 120"}}},
        // The waker's waker (3, a softirq thread) waits 50 behind busy,
        // runs, wakes six, is preempted by it for 2, then wakes the waker:
        // its long wait, not its latest, held the chain up.
        scenario{"waker_preempted_after_its_long_wait",
                 {sw(0, 1, 0, 0, 7, 49, AN_RUNNABLE), fn(1, 0, 1, 900),
                  sw(5, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(10, 1, 7, AN_IN_TASK, 3, 1),
                  sw(60, 1, 7, 7, 3, 120, AN_SLEEP_S), wake(61, 1, 3, AN_IN_TASK, 6, 1),
                  sw(62, 1, 3, 3, 6, 120, AN_RUNNABLE), sw(64, 1, 6, 6, 3, 120, AN_SLEEP_S),
                  wake(66, 1, 3, AN_IN_TASK, 5, 1), sw(68, 1, 3, 3, 5, 120, AN_RUNNABLE),
                  wake(70, 1, 5, AN_IN_TASK, 1, 0), sw(75, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"cause", "busy-7 49:50 <- three-3 120 <- waker-5 120 <- opener-1 120"}}},
        // Its long wait ended before it last slept: the latest counts.
        scenario{"waker_slept_after_its_long_wait",
                 {sw(0, 1, 0, 0, 7, 49, AN_RUNNABLE), fn(1, 0, 1, 900),
                  sw(5, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(10, 1, 7, AN_IN_TASK, 3, 1),
                  sw(60, 1, 7, 7, 3, 120, AN_SLEEP_S), sw(61, 1, 3, 3, 0, 120, AN_SLEEP_S),
                  wake(62, 1, 0, AN_IN_HARDIRQ, 3, 1), sw(62, 1, 0, 0, 6, 120, AN_RUNNABLE),
                  sw(65, 1, 6, 6, 3, 120, AN_SLEEP_S), wake(66, 1, 3, AN_IN_TASK, 5, 1),
                  sw(68, 1, 3, 3, 5, 120, AN_RUNNABLE), wake(70, 1, 5, AN_IN_TASK, 1, 0),
                  sw(75, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"cause", "six-6 120:3 <- three-3 120 <- waker-5 120 <- opener-1 120"}}},
        // three (3) waits 50 behind busy, wakes the waker and, preempted
        // by it, preempts it back for 3, then sleeps before the waker wakes
        // the opener: the waker's wakeup, not its latest wait, leads back
        // to three, whose long wait is taken as it stood at that wakeup
        // (on PREEMPT_RT, ksoftirqd running the waker's timer).
        scenario{"waker_preempted_after_a_late_wakeup",
                 {sw(0, 1, 0, 0, 7, 49, AN_RUNNABLE), fn(1, 0, 1, 900),
                  sw(5, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(10, 1, 7, AN_IN_TASK, 3, 1),
                  sw(60, 1, 7, 7, 3, 120, AN_SLEEP_S), wake(61, 1, 3, AN_IN_TASK, 5, 1),
                  sw(62, 1, 3, 3, 5, 120, AN_RUNNABLE), sw(63, 1, 5, 5, 3, 120, AN_RUNNABLE),
                  wake(64, 1, 3, AN_IN_TASK, 5, 1), sw(66, 1, 3, 3, 5, 120, AN_SLEEP_S),
                  wake(67, 1, 5, AN_IN_TASK, 1, 0), sw(70, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"cause", "busy-7 49:50 <- three-3 120 <- waker-5 120 <- opener-1 120"}}},
        // three, preempted by busy for 50, wakes the waker, which blocks
        // on a lock three holds (a sleeping spinlock on PREEMPT_RT) and is
        // woken again by three, which then sleeps: the chain behind the
        // waker's last wakeup still holds three's wait.
        scenario{"wakers_waker_preempted_then_a_lock_between",
                 {sw(0, 1, 0, 0, 3, 120, AN_RUNNABLE), fn(1, 0, 1, 900),
                  sw(5, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(8, 1, 0, AN_IN_HARDIRQ, 7, 1),
                  sw(10, 1, 3, 3, 7, 49, AN_RUNNABLE), sw(60, 1, 7, 7, 3, 120, AN_SLEEP_S),
                  wake(61, 1, 3, AN_IN_TASK, 5, 1), sw(62, 1, 3, 3, 5, 120, AN_RUNNABLE),
                  sw(63, 1, 5, 5, 3, 120, AN_SLEEP_D), wake(64, 1, 3, AN_IN_TASK, 5, 1),
                  sw(65, 1, 3, 3, 5, 120, AN_SLEEP_S), wake(67, 1, 5, AN_IN_TASK, 1, 0),
                  sw(70, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"cause", "busy-7 49:50 <- three-3 120 <- waker-5 120 <- opener-1 120"}}},
        // Two wakers back: three (3) waits 30 behind hog (9), then wakes
        // waker (5), which waits 15, 14 of them behind busy (7), then
        // wakes the opener: hog's 30 is the larger hold-up.
        scenario{"two_wakers_back",
                 {sw(0, 1, 0, 0, 9, 30, AN_RUNNABLE), fn(1, 0, 1, 900),
                  sw(5, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(10, 1, 9, AN_IN_HARDIRQ, 3, 1),
                  sw(40, 1, 9, 9, 3, 90, AN_RUNNABLE), wake(45, 1, 3, AN_IN_TASK, 5, 1),
                  sw(46, 1, 3, 3, 7, 49, AN_SLEEP_S), sw(60, 1, 7, 7, 5, 98, AN_RUNNABLE),
                  wake(62, 1, 5, AN_IN_TASK, 1, 0), sw(63, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"cause", "hog-9 30:30 <- three-3 90 <- waker-5 98 <- opener-1 120"},
                  {"spans", "waited three-3@3>hog-9 10-40, held_up hog-9@9>three-3 10-40, "
                            "woken_late waker-5@5>three-3 10-60, woken_late opener-1@1>waker-5 "
                            "45-63"}}},
        // The waker's own wait (30 behind hog) ended before the opener
        // slept, so it held nothing up: the cause is busy, which ran 10
        // on the opener's CPU between its wakeup and its switch in.
        scenario{"waker_waited_before_the_sleep",
                 {sw(0, 1, 0, 0, 9, 30, AN_RUNNABLE), wake(1, 1, 9, AN_IN_TASK, 5, 1),
                  fn(2, 0, 1, 900), sw(31, 1, 9, 9, 5, 98, AN_SLEEP_S),
                  sw(40, 0, 1, 1, 7, 49, AN_SLEEP_S), wake(50, 1, 5, AN_IN_TASK, 1, 0),
                  sw(60, 0, 7, 7, 1, 120, AN_RUNNABLE)},
                 {{"split", "run 80 pre 0 woken 10 S 10 D 0 other 0"},
                  {"cause", "busy-7 49:10 <- opener-1 120"}}},
        // The opener arms a sleep timer for 1030 on the timer's clock and
        // sleeps; the timer runs 15 after that (its clock at 1045), at 40:
        // it was due at 25. Woken at 41, the opener runs at 50. Another
        // timer, and a timer armed from an interrupt, are no sleep of its.
        scenario{"timer_sleep",
                 {fn(0, 0, 1, 900), timer(AN_TIMER_START, 5, 0, 1, AN_IN_TASK, 1030),
                  timer(AN_TIMER_START, 7, 0, 1, AN_IN_TASK, 900, 0, false, 0xdef),
                  sw(10, 0, 1, 1, 0, 120, AN_SLEEP_S),
                  timer(AN_TIMER_START, 20, 0, 1, AN_IN_HARDIRQ, 2000, 0, true, 0xdef),
                  timer(AN_TIMER_EXPIRE, 40, 0, 0, AN_IN_HARDIRQ, 1030, 1045),
                  wake(41, 0, 0, AN_IN_HARDIRQ, 1, 0), sw(50, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"timer_sleeps", "1: 1 25:16/25"}, {"cause", "none"}}},
        // The opener's timer runs in the timer thread (5), which waits 50
        // behind busy (7): the cause says the opener was woken 52 after
        // its timer was due.
        scenario{"timer_thread_held_up",
                 {sw(0, 1, 0, 0, 7, 49, AN_RUNNABLE), fn(1, 0, 1, 900),
                  timer(AN_TIMER_START, 5, 0, 1, AN_IN_TASK, 1020),
                  sw(10, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(20, 1, 7, AN_IN_HARDIRQ, 5, 1),
                  sw(70, 1, 7, 7, 5, 98, AN_RUNNABLE),
                  timer(AN_TIMER_EXPIRE, 71, 1, 5, AN_IN_TASK, 1020, 1071),
                  wake(72, 1, 5, AN_IN_TASK, 1, 0), sw(75, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"timer_sleeps", "1: 1 20:52/55"},
                  {"cause", "late 52: busy-7 49:50 <- waker-5 98 <- opener-1 120"}}},
        // The opener waits for a mutex that hog (9) owns: first spinning,
        // the owner not yet named, then asleep, the owner named; hog's
        // unlock wakes it. One wait, 33 long, the window's cause. Another
        // lock's end does not end it; another process's wait is not its.
        scenario{
            "mutex_and_its_owner",
            {sw(0, 0, 0, 0, 1, 120, AN_RUNNABLE), lock_wait(10, 0, 1, 0x50, AN_LOCK_MUTEX),
             lock_wait(11, 0, 1, 0x50, AN_LOCK_MUTEX, 9, 120),
             lock_wait(11, 1, 7, 0x50, AN_LOCK_MUTEX, 9, 120), sw(12, 0, 1, 1, 0, 120, AN_SLEEP_D),
             wake(40, 1, 9, AN_IN_TASK, 1, 0), sw(42, 0, 0, 0, 1, 120, AN_RUNNABLE),
             lock_done(42, 0, 1, 0x51), lock_done(43, 0, 1, 0x50)},
            {{"locks", "1:33; mutex 50 33 held hog-9 120 (field) released hog-9 -1"},
             {"cause", "lock: hog-9 120:33 <- opener-1 120: mutex 50 33 held hog-9 120 (field) "
                       "released hog-9 -1"}}},
        // PREEMPT_RT: the opener (prio 49) waits for an rt_mutex that hog
        // (120) owns and boosts it to 49; hog, preempted by busy (7) at 15,
        // waits to run until 45 and, preempted again, 2 more, then releases
        // the lock at 50. The lock's 45 is the cause, with busy's 30, the
        // longest of the owner's waits, inside it.
        scenario{
            "boosted_owner_held_up",
            {sw(0, 0, 0, 0, 1, 49, AN_RUNNABLE), sw(0, 1, 0, 0, 9, 120, AN_RUNNABLE),
             lock_wait(10, 0, 1, 0x60, AN_LOCK_RT, 9, 120), boost(11, 0, 1, 9, 120, 49),
             sw(12, 0, 1, 1, 0, 120, AN_SLEEP_D), sw(15, 1, 9, 9, 7, 49, AN_RUNNABLE),
             sw(45, 1, 7, 7, 9, 49, AN_SLEEP_S), sw(46, 1, 9, 9, 8, 120, AN_RUNNABLE),
             sw(48, 1, 8, 8, 9, 49, AN_SLEEP_S), wake(50, 1, 9, AN_IN_TASK, 1, 0),
             sw(52, 0, 0, 0, 1, 49, AN_RUNNABLE), lock_done(55, 0, 1, 0x60)},
            {{"locks", "1:45; rt_mutex 60 45 held hog-9 120 (field) boost 120>49 blocked busy-7 "
                       "49:30 released hog-9 49"},
             {"cause", "lock: hog-9 120:45 <- opener-1 49: rt_mutex 60 45 held hog-9 120 "
                       "(field) boost 120>49 blocked busy-7 49:30 released hog-9 49"},
             {"spans", "lock_wait opener-1@1>hog-9 10-55, lock_held hog-9@9>opener-1 10-55, "
                       "waited hog-9@9>busy-7 15-45, held_up busy-7@7>hog-9 15-45"}}},
        // The owner, hog (9), woken by the opener at 5, waits behind busy
        // (7) from before the opener's lock wait (10 to 64) until 60, then
        // wakes it: its wait, the longer, is this very lock wait's cause,
        // told as the lock's, with busy's 50 inside the lock wait.
        scenario{
            "owner_waiting_before_the_lock_wait",
            {sw(0, 0, 0, 0, 1, 49, AN_RUNNABLE), sw(0, 1, 0, 0, 7, 49, AN_RUNNABLE),
             wake(5, 0, 1, AN_IN_TASK, 9, 1), lock_wait(10, 0, 1, 0x60, AN_LOCK_RT, 9, 120),
             boost(11, 0, 1, 9, 120, 49), sw(12, 0, 1, 1, 0, 120, AN_SLEEP_D),
             sw(60, 1, 7, 7, 9, 49, AN_SLEEP_S), wake(62, 1, 9, AN_IN_TASK, 1, 0),
             sw(63, 0, 0, 0, 1, 49, AN_RUNNABLE), lock_done(64, 0, 1, 0x60)},
            {{"cause", "lock: hog-9 120:54 <- opener-1 49: rt_mutex 60 54 held hog-9 120 (field) "
                       "boost 120>49 blocked busy-7 49:50 released hog-9 49"}}},
        // The owner, hog (9), was preempted before the window opened: first
        // seen switched in at 30, it waited from the window's start, 20 of
        // that inside the opener's wait, behind busy (7), whose priority
        // its switch out gives.
        scenario{
            "owner_waiting_since_the_window_opened",
            {sw(0, 0, 0, 0, 1, 120, AN_RUNNABLE), fn(5, 1, 7, 900, 0x100, 7),
             lock_wait(10, 0, 1, 0x50, AN_LOCK_MUTEX, 9, 120), sw(12, 0, 1, 1, 0, 120, AN_SLEEP_D),
             sw(30, 1, 7, 7, 9, 120, AN_SLEEP_S, 49), wake(40, 1, 9, AN_IN_TASK, 1, 0),
             sw(42, 0, 0, 0, 1, 120, AN_RUNNABLE), lock_done(43, 0, 1, 0x50)},
            {{"locks",
              "1:33; mutex 50 33 held hog-9 120 (field) blocked busy-7 49:20 released hog-9 120"}}},
        // Without the window's wakeups, a task first seen switched in may
        // have been woken in the window: no wait is assumed.
        scenario{"owner_first_seen_without_wakeups",
                 {sw(0, 0, 0, 0, 1, 120, AN_RUNNABLE), fn(5, 1, 7, 900, 0x100, 7),
                  lock_wait(10, 0, 1, 0x50, AN_LOCK_MUTEX, 9, 120),
                  sw(12, 0, 1, 1, 0, 120, AN_SLEEP_D), sw(30, 1, 7, 7, 9, 120, AN_SLEEP_S),
                  sw(42, 0, 0, 0, 1, 120, AN_RUNNABLE), lock_done(43, 0, 1, 0x50)},
                 {{"locks", "1:33; mutex 50 33 held hog-9 120 (field)"}},
                 false},
        // A hold-up longer than an earlier lock wait is the cause.
        scenario{"hold_up_longer_than_a_lock_wait",
                 {sw(0, 0, 0, 0, 1, 120, AN_RUNNABLE),
                  lock_wait(10, 0, 1, 0x50, AN_LOCK_MUTEX, 9, 120), lock_done(30, 0, 1, 0x50),
                  sw(40, 0, 1, 1, 7, 49, AN_RUNNABLE), sw(90, 0, 7, 7, 1, 120, AN_SLEEP_S)},
                 {{"locks", "1:20; mutex 50 20 held hog-9 120 (field)"},
                  {"cause", "busy-7 49:50 <- opener-1 120"}}},
        // A PI futex has no owner field: the owner is the task the opener
        // boosted, or, with no boost, the task that woke it; the wait runs
        // from the call to its exit. A lock contended inside it (the futex
        // hash's) counts in it.
        scenario{
            "futex_pi_owner_by_boost",
            {sw(0, 0, 0, 0, 1, 98, AN_RUNNABLE), futex_pi(AN_SYSCALL, 10, 0, 1, 0x7000),
             lock_wait(11, 0, 1, 0x80, AN_LOCK_RT), lock_done(12, 0, 1, 0x80),
             boost(13, 0, 1, 9, 120, 98), sw(14, 0, 1, 1, 0, 120, AN_SLEEP_S),
             wake(40, 1, 9, AN_IN_TASK, 1, 0), sw(41, 0, 0, 0, 1, 98, AN_RUNNABLE),
             futex_pi(AN_SYS_EXIT, 45, 0, 1, 0)},
            {{"locks", "1:35; futex 7000 35 held hog-9 120 (boost) boost 120>98 released hog-9 "
                       "-1"},
             {"syscalls", "futex 1x:35"}}},
        // The opener's priority, unknown when it began to wait, is the one
        // it ran at after.
        scenario{"futex_pi_owner_by_release",
                 {fn(0, 0, 1, 900), futex_pi(AN_SYSCALL, 10, 0, 1, 0x7000),
                  sw(14, 0, 1, 1, 0, 120, AN_SLEEP_S), wake(30, 1, 9, AN_IN_HARDIRQ, 1, 0),
                  wake(40, 1, 9, AN_IN_TASK, 1, 0), sw(41, 0, 0, 0, 1, 120, AN_RUNNABLE),
                  futex_pi(AN_SYS_EXIT, 50, 0, 1, 0)},
                 {{"locks", "1:40; futex 7000 40 held hog-9 -1 (release) released hog-9 -1"},
                  {"cause", "lock: hog-9 -1:40 <- opener-1 120: futex 7000 40 held hog-9 -1 "
                            "(release) released hog-9 -1"}}},
        // A lock with no owner field and no wakeup (a spinning lock) is
        // counted but names no cause; one still waited for at the window's
        // end counts to the end.
        scenario{"locks_without_owner",
                 {fn(0, 0, 1, 900), lock_wait(10, 0, 1, 0x90, AN_LOCK_SPIN),
                  lock_done(14, 0, 1, 0x90), lock_wait(80, 0, 1, 0x90, AN_LOCK_SPIN)},
                 {{"locks", "2:24; spin 90 20"}, {"cause", "none"}}},
        // Four wakeups: the three that waited longest, the longest first.
        scenario{
            "wakers_ranked",
            {fn(0, 0, 2, 900), sw(5, 0, 2, 1, 0, 120, AN_SLEEP_S), wake(10, 0, 5, AN_IN_TASK, 2, 0),
             sw(15, 0, 0, 0, 2, 120, AN_RUNNABLE), sw(20, 0, 2, 1, 0, 120, AN_SLEEP_S),
             wake(30, 0, 5, AN_IN_HARDIRQ, 2, 0), sw(60, 0, 0, 0, 2, 120, AN_RUNNABLE),
             sw(65, 0, 2, 1, 0, 120, AN_SLEEP_S), wake(70, 1, 7, AN_IN_SOFTIRQ, 2, 0),
             sw(72, 0, 0, 0, 2, 120, AN_RUNNABLE), sw(75, 0, 2, 1, 0, 120, AN_SLEEP_S),
             wake(80, 1, 7, AN_IN_TASK, 2, 0), sw(90, 0, 0, 0, 2, 120, AN_RUNNABLE)},
            {{"threads", "1"},
             {"split", "run 28 pre 0 woken 47 S 25 D 0 other 0"},
             {"woken", "4: waker-5 hardirq cpu0 +30, busy-7 task cpu1 +10, waker-5 task cpu0 +5"}}},
        // A thread is followed from its own first event, a switch or any
        // other, and ran from the window's start until then: a switch in or
        // a wakeup names no thread group, so neither makes a thread.
        scenario{"first_seen_mid_window",
                 {sw(20, 0, 0, 0, 1, 120, AN_RUNNABLE), wake(30, 1, 5, AN_IN_TASK, 1, 0),
                  fn(40, 1, 2, 900), sw(50, 0, 1, 1, 0, 120, AN_SLEEP_S),
                  wake(70, 1, 2, AN_IN_TASK, 1, 0), sw(80, 0, 0, 0, 1, 120, AN_RUNNABLE)},
                 {{"threads", "2"},
                  {"split", "run 170 pre 0 woken 10 S 20 D 0 other 0"},
                  {"woken", "1: helper-2 task cpu1 +10"}}},
        // Handlers count on a thread's time only: the hard interrupt nested
        // in a softirq counts apart from it, a vector as a hard interrupt,
        // and nothing counts while another task runs.
        scenario{
            "handlers",
            {fn(0, 0, 1, 900), handler(AN_SOFTIRQ_ENTRY, 10, 0, 1, "TIMER"),
             handler(AN_HARDIRQ_ENTRY, 12, 0, 1, "eth0"), handler(AN_HARDIRQ_EXIT, 14, 0, 1),
             handler(AN_SOFTIRQ_EXIT, 20, 0, 1), handler(AN_HARDIRQ_ENTRY, 30, 0, 1, "local_timer"),
             handler(AN_HARDIRQ_EXIT, 33, 0, 1), handler(AN_HARDIRQ_ENTRY, 40, 1, 7, "eth0", 7),
             handler(AN_HARDIRQ_EXIT, 49, 1, 7, "", 7)},
            {{"handlers", "hard 2:5 soft 1:10; TIMER 1x:10, local_timer 1x:3, eth0 1x:2"}}},
        // System calls by name; one of another number does not end it, and
        // one open at the window's end counts to the end.
        scenario{"syscalls",
                 {sys(AN_SYSCALL, 10, 0, 1, 0, "read"), sys(AN_SYS_EXIT, 20, 0, 1, 1, "write"),
                  sys(AN_SYS_EXIT, 40, 0, 1, 0, "read"), sys(AN_SYSCALL, 50, 0, 1, 0, "read"),
                  sys(AN_SYS_EXIT, 55, 0, 1, 0, "read"), sys(AN_SYSCALL, 80, 0, 1, 1, "write")},
                 {{"syscalls", "read 2x:35, write 1x:20"}}},
        // Longest calls with their self time: a() holds b() and d(), b()
        // holds c(), d() holds e(); another process's call does not count;
        // g(), open at the window's end, counts to it, after b() of the
        // same time, which came first.
        scenario{"longest_calls",
                 {fn(0, 0, 1, 1000, 0xa), fn(10, 0, 1, 990, 0xb), fn(20, 0, 1, 980, 0xc),
                  fn(30, 0, 1, 990, 0xd), fn(40, 0, 1, 980, 0xe), fn(41, 1, 9, 2000, 0xf, 9),
                  sys(AN_SYSCALL, 90, 1, 9, 0, "read"), sys(AN_SYS_EXIT, 70, 0, 1, 0, "read"),
                  fn(80, 0, 1, 1000, 0x9)},
                 {{"calls", "a:70/10, d:40/10, e:30/30, b:20/10, 9:20/20"}}},
        // A leaf whose end is only a bound is left out: b(), left by a
        // switch-out, and e(), ended by a system call's entry from user
        // space; a(), whose end is no bound, counts.
        scenario{"bound_leaves_left_out",
                 {fn(0, 0, 1, 1000, 0xa), fn(5, 0, 1, 990, 0xb),
                  sw(10, 0, 1, 1, 0, 120, AN_RUNNABLE), sw(50, 0, 0, 0, 1, 120, AN_RUNNABLE),
                  fn(60, 0, 1, 990, 0xc), sys(AN_SYS_EXIT, 70, 0, 1, 0, "read"),
                  fn(75, 0, 1, 1000, 0xe), sys(AN_SYSCALL, 95, 0, 1, 0, "read")},
                 {{"calls", "a:70/5, c:10/10"}}},
        // Interrupts off from the opener's function at 10 to its last event
        // with them off; an interrupt's entry ends it there (interrupts were
        // on), and its exit ends the handler's own stretch. Preemption off
        // to the switch. The idle task's stretches, and a CPU where no
        // thread ran, do not count.
        scenario{"stretches",
                 {flagged(fn(10, 0, 1, 900, 0x100), true, true),
                  flagged(fn(15, 0, 1, 900, 0x110), true, true),
                  flagged(handler(AN_HARDIRQ_ENTRY, 18, 0, 1), true, false),
                  flagged(handler(AN_HARDIRQ_EXIT, 21, 0, 1), true, false),
                  flagged(fn(30, 0, 1, 900), false, true), sw(40, 0, 1, 1, 0, 120, AN_SLEEP_S),
                  flagged(fn(41, 0, 0, 900, 0x200, 0), true, true),
                  flagged(fn(90, 0, 0, 900, 0x200, 0), true, true),
                  flagged(fn(10, 1, 7, 900, 0x300, 7), true, true),
                  flagged(fn(80, 1, 7, 900, 0x300, 7), true, true)},
                 {{"irqs_off", "cpu0 5 ip 100"}, {"preempt_off", "cpu0 30 ip 100"}}},
        // A preemption-off stretch that began at an event other than a
        // function entry is named by its kind; a time past the window's end
        // counts to its end.
        scenario{"stretch_from_an_event",
                 {sw(5, 0, 0, 0, 1, 120, AN_RUNNABLE),
                  flagged(wake(20, 0, 1, AN_IN_TASK, 2, 0), false, true),
                  flagged(fn(130, 0, 1, 900), false, true)},
                 {{"preempt_off", "cpu0 80 kind 2"},
                  {"split", "run 100 pre 0 woken 0 S 0 D 0 other 0"}}}),
    [](const testing::TestParamInfo<scenario> &info) { return std::string(info.param.name); });

// The histogram's buckets: a window in range lands in its bucket; one at
// the range's end or past it, even by less than a bucket, overflows.
TEST(Histogram, BucketsAWindowOrCountsItAsAnOverflow) {
    struct {
        unsigned long long length_us;
        unsigned int width_us, buckets;
        long long bucket; // -1: an overflow
    } const cases[] = {
        {0, 1, 10000, 0}, {9999, 1, 10000, 9999}, {10000, 1, 10000, -1}, {10005, 1, 10000, -1},
        {19, 20, 5, 0},   {20, 20, 5, 1},         {99, 20, 5, 4},        {100, 20, 5, -1},
        {119, 20, 5, -1}, {~0ULL, 20, 5, -1},     {0, 1, 0, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hist_bucket(c.length_us, c.width_us, c.buckets), c.bucket)
            << c.length_us << " us in " << c.buckets << " buckets of " << c.width_us;
    }
}

// The flags column's need-resched letter for each of the eight
// combinations of the task's flag, its lazy flag and the CPU's bit.
TEST(FlagsColumn, NeedReschedLetterIsFtraces) {
    const struct {
        int need, lazy, preempt;
        char mark;
    } cases[] = {
        {0, 0, 0, '.'}, {0, 0, 1, 'p'}, {0, 1, 0, 'l'}, {0, 1, 1, 'L'},
        {1, 0, 0, 'n'}, {1, 0, 1, 'N'}, {1, 1, 0, 'b'}, {1, 1, 1, 'B'},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(resched_mark(c.need, c.lazy, c.preempt), c.mark)
            << "need " << c.need << " lazy " << c.lazy << " preempt " << c.preempt;
    }
    EXPECT_EQ(resched_mark(0x02, 0x20, 0x04), 'B') << "any set bit counts";
}

} // namespace
