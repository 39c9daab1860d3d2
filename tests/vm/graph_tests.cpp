// The window's calls on a real kernel: latency_graph against the kernel's
// own function_graph tracer on the same system calls, and what Perfetto's
// importer makes of latency_slices and latency_trace.
#include "file_io.hpp"
#include "report_parser.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <set>

namespace {

// One call in function_graph's text (abstime, cpu, proc and duration
// columns), the kernel's or the tracer's.
struct call {
    std::string name;
    double at_us, dur_us; // dur_us -1: none shown (open at the window's end)
    double returned_us;   // a call with children: its "}" line's time, else -1
    int depth, parent;    // parent: index, or -1
    int children;
    bool interrupt;       // between "==========>" and "<==========" on its CPU
    bool after_interrupt; // the task's first call after its "<==========" on its CPU
};

// A line of function_graph's text (abstime, cpu, proc and duration
// columns): its CPU, its task's pid and what follows the proc column.
bool columns(const std::string &line, int &cpu, int &pid, std::string &rest) {
    const std::size_t cpu_at = line.find(" | ");
    const std::size_t proc_at = line.find(") ", cpu_at);
    const std::size_t rest_at = line.find(" | ", proc_at);
    if (line.empty() || line[0] == '#' || rest_at == std::string::npos) {
        return false;
    }
    cpu = std::atoi(line.c_str() + cpu_at + 3);
    const std::string proc = trimmed(line.substr(proc_at + 2, rest_at - proc_at - 2));
    pid = std::atoi(proc.c_str() + proc.rfind('-') + 1);
    rest = line.substr(rest_at + 3);
    return true;
}

// A task's calls in entry order. Interrupt-side calls nest on their own.
// In this tracer's graph, the calls the task makes after its switch-out
// line and before it runs again are the switch's own (they return before
// the stack switch); function_graph's pid filter follows the switch from
// its own probe on and does not show them: they are left out.
std::vector<call> calls_in(const std::string &text, int pid) {
    std::vector<call> calls;
    std::map<int, bool> in_interrupt;
    std::map<int, bool> back_from_interrupt; // the task's, until its next call there
    std::map<int, std::vector<int>> open;    // 0: the task's stack; CPU + 1: interrupts
    bool switched_out = false;
    const std::string prev = " prev_pid=" + std::to_string(pid) + " ";
    const std::string next = " next_pid=" + std::to_string(pid) + " ";
    for (const std::string &line : lines_of(text)) {
        int cpu = 0;
        int line_pid = 0;
        std::string rest;
        if (!columns(line, cpu, line_pid, rest)) {
            continue;
        }
        if (rest.rfind("==========>", 0) == 0 || rest.rfind("<==========", 0) == 0) {
            in_interrupt[cpu] = rest[0] == '=';
            back_from_interrupt[cpu] = rest[0] == '<' && line_pid == pid;
            continue;
        }
        // x86 serves some vectors (a reschedule IPI) on the task's stack
        // with no traced call: only their events' lines show them.
        if (!in_interrupt[cpu] && line_pid == pid &&
            rest.find("_exit: vector=") != std::string::npos) {
            back_from_interrupt[cpu] = true;
        }
        if (rest.find("/* sched_switch: ") != std::string::npos) {
            switched_out = rest.find(prev) != std::string::npos ||
                           (switched_out && rest.find(next) == std::string::npos);
        }
        const std::size_t bar = rest.find("|  ");
        if (line_pid != pid || bar == std::string::npos) {
            continue;
        }
        const std::string dur = rest.substr(0, bar);
        const std::string fn = trimmed(rest.substr(bar + 3));
        const std::size_t digit = dur.find_first_of("0123456789");
        const double dur_us = digit == std::string::npos ? -1 : std::atof(dur.c_str() + digit);
        std::vector<int> &stack = open[in_interrupt[cpu] ? cpu + 1 : 0];
        if (fn.rfind('}', 0) == 0 && !stack.empty()) {
            if (stack.back() >= 0) {
                calls[static_cast<std::size_t>(stack.back())].dur_us = dur_us;
                calls[static_cast<std::size_t>(stack.back())].returned_us =
                    std::atof(line.c_str()) * 1e6;
            }
            stack.pop_back();
        }
        const std::size_t paren = fn.find("()");
        if (fn.rfind("/*", 0) == 0 || paren == std::string::npos) {
            continue;
        }
        if (switched_out && !in_interrupt[cpu]) {
            if (fn.find("() {") != std::string::npos) {
                stack.push_back(-1);
            }
            continue;
        }
        call c{fn.substr(0, paren),
               std::atof(line.c_str()) * 1e6,
               dur_us,
               -1,
               static_cast<int>(stack.size()),
               stack.empty() ? -1 : stack.back(),
               0,
               in_interrupt[cpu],
               !in_interrupt[cpu] && back_from_interrupt[cpu]};
        back_from_interrupt[cpu] = false;
        if (c.parent >= 0) {
            ++calls[static_cast<std::size_t>(c.parent)].children;
        }
        calls.push_back(c);
        if (fn.find("() {") != std::string::npos) {
            stack.push_back(static_cast<int>(calls.size() - 1));
        }
    }
    return calls;
}

int calls_task() {
    const std::string pid = trimmed(result_file("calls/pid"));
    return pid.empty() ? -1 : std::stoi(pid);
}

// What function_graph shows of the task that this tracer shows elsewhere,
// told from function_graph's own lines: the calls of the switch
// tracepoint's probes that run before function_graph's own (a lock on the
// RT kernels), under the tracepoint's iterator, and an interrupt's entry
// and exit work, softirqs included, which run here on the interrupt stack.
bool shown_elsewhere(const std::string &name) {
    return name.rfind("__traceiter_", 0) == 0 || name.rfind("irq_enter", 0) == 0 ||
           name.rfind("irq_exit", 0) == 0 || name.rfind("__irq_exit", 0) == 0 ||
           name.find("do_softirq") != std::string::npos || name.rfind("handle_softirqs", 0) == 0;
}

// Whether this tracer's call c is an interrupt's way out: from the
// interrupt's exit work (arm64 runs it on the task's stack; x86 on the
// interrupt stack, so there from the task's first call after the
// interrupt) on, its calls and a preemption's, from untraced entry code,
// hung on the call the interrupt came in, up to the switch back.
bool on_way_out(const std::vector<call> &calls, std::size_t c) {
    if (calls[c].after_interrupt) {
        return true;
    }
    for (std::size_t s = c; s-- > 0 && c - s < 256;) {
        if (calls[s].parent != calls[c].parent) {
            continue;
        }
        if (calls[s].name.rfind("finish_task_switch", 0) == 0) {
            return false;
        }
        if (calls[s].after_interrupt || calls[s].name.rfind("irq_exit", 0) == 0 ||
            calls[s].name.rfind("__irq_exit", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Every call function_graph shows under the window's system calls, found
// here in entry order: the same parent for at least 99% of them, and an
// end after the last call function_graph saw inside it and no later than
// the entry it saw next after its return (on this tracer's clock, with 1 us
// of slack for printed times). function_graph's return hooks lengthen its
// durations, so per call the share within 10% or 5 us is printed; per
// system call of 20 us or more, at least 95% are within 10% or 5 us.
TEST(Vm, CallsMatchTheKernelsFunctionGraph) {
    const int pid = calls_task();
    ASSERT_EQ(result_file("calls/status"), "0\n");
    const std::vector<call> ours = calls_in(result_file("calls/graph"), pid);
    const std::vector<call> theirs = calls_in(result_file("calls/function_graph"), pid);
    const std::string traced = result_file("calls/graph-functions");
    std::map<std::size_t, std::size_t> mine; // their index: ours
    std::map<std::string, int> kinds;        // of the differences
    std::set<int> stretched;                 // ours, holding a call nested elsewhere
    int roots = 0;
    int roots_left_out = 0;
    int left_out = 0;
    int compared = 0;
    int agree = 0;
    int bounded = 0;
    int within = 0;
    int timed = 0;
    int close = 0;
    int root_timed = 0;
    int root_close = 0;
    // function_graph's own cost per call, as its shortest leaf shows it: its
    // return hooks lengthen a system call by about that per nested call
    // (under the emulator, microseconds on arm64).
    double least_leaf_us = 0;
    for (const call &c : theirs) {
        if (c.children == 0 && c.dur_us > 0 && (least_leaf_us == 0 || c.dur_us < least_leaf_us)) {
            least_leaf_us = c.dur_us;
        }
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < theirs.size();) {
        std::size_t end = i + 1;
        while (end < theirs.size() && theirs[end].depth > 0) {
            ++end;
        }
        // Only the system calls asked for: function_graph also shows, at
        // the top, an interrupt's entry work that ran on the task's stack.
        if (traced.find(theirs[i].name + "\n") == std::string::npos) {
            i = end;
            continue;
        }
        ++roots;
        double split_at = -1; // this tracer's entry, when an interrupt split the hooks
        for (std::size_t j = i; j < end; ++j) {
            int p = static_cast<int>(j);
            while (p >= static_cast<int>(i) &&
                   !shown_elsewhere(theirs[static_cast<std::size_t>(p)].name)) {
                p = theirs[static_cast<std::size_t>(p)].parent;
            }
            if (p >= static_cast<int>(i)) {
                ++left_out;
                continue;
            }
            // The next call of that name here entered at the same time:
            // each tracer stamps it in its own hook, 20 us apart at most
            // under the emulator, unless an interrupt came between the two
            // hooks; so between function_graph's entries before and after
            // it. Past interrupts' calls: one found only among an
            // interrupt's calls here, or under an interrupt's entry or exit
            // work (which arm64 runs on the task's stack), is that
            // interrupt's: function_graph shows it in the interrupted call.
            if (j > i && theirs[j].at_us < split_at) {
                // Stamped by function_graph before this tracer's hook on
                // the system call's entry ran: only an interrupt runs
                // between the two hooks, so this is its work.
                ++left_out;
                continue;
            }
            const double from = theirs[j > i ? j - 1 : j].at_us - 20;
            double to =
                std::max(theirs[j].at_us, j + 1 < theirs.size() ? theirs[j + 1].at_us : 0) + 20;
            if (j == i) {
                // An interrupt between the two hooks stamps this tracer's
                // entry at its end: a system call is looked for up to its
                // return (its name is entered once in its life).
                to = std::max(to, theirs[j].returned_us >= 0 ? theirs[j].returned_us
                                  : end < theirs.size()      ? theirs[end].at_us
                                                             : to);
            }
            auto same = [&](const call &c) {
                return c.name == theirs[j].name && c.at_us >= from && c.at_us <= to;
            };
            auto interrupt_work = [&](std::size_t c) {
                int a = static_cast<int>(c);
                while (a >= 0 && !ours[static_cast<std::size_t>(a)].interrupt &&
                       !shown_elsewhere(ours[static_cast<std::size_t>(a)].name)) {
                    a = ours[static_cast<std::size_t>(a)].parent;
                }
                return a >= 0;
            };
            std::size_t k = o;
            while (k < ours.size() && ours[k].at_us <= to &&
                   (!same(ours[k]) || ours[k].interrupt)) {
                ++k;
            }
            if (k == ours.size() || !same(ours[k]) || interrupt_work(k)) {
                const bool in_interrupt = (k < ours.size() && same(ours[k])) ||
                                          std::any_of(ours.begin(), ours.end(), [&](const call &c) {
                                              return c.interrupt && same(c);
                                          });
                if (j == i) {
                    // A system call begun before the window is left out whole.
                    left_out += static_cast<int>(end - i);
                    ++roots_left_out;
                    break;
                }
                if (in_interrupt) {
                    ++left_out;
                    continue;
                }
                ++compared;
                ++kinds["not found: " + theirs[j].name];
                continue;
            }
            ++compared;
            mine[j] = k;
            o = k + 1;
            if (j == i && ours[k].at_us > theirs[i].at_us + 20) {
                split_at = ours[k].at_us;
            }
            const int p_theirs = theirs[j].parent;
            const auto p_mine = mine.find(static_cast<std::size_t>(p_theirs));
            // Its callers here, up to function_graph's parent, end at its
            // end: past their bounds, for this one difference. And
            // function_graph's parent, which lost it here, may end before
            // its entry.
            auto stretch = [&] {
                std::set<int> above;
                for (int a = static_cast<int>(p_mine->second); a >= 0;
                     a = ours[static_cast<std::size_t>(a)].parent) {
                    above.insert(a);
                }
                for (int a = ours[k].parent; a >= 0 && above.count(a) == 0;
                     a = ours[static_cast<std::size_t>(a)].parent) {
                    stretched.insert(a);
                }
                stretched.insert(static_cast<int>(p_mine->second));
            };
            if (j == i ||
                (p_mine != mine.end() && static_cast<int>(p_mine->second) == ours[k].parent)) {
                ++agree;
            } else if (p_mine == mine.end()) {
                // Under a call not found: that one is counted.
                --compared;
            } else if (ours[k].parent == ours[p_mine->second].parent &&
                       ours[k].at_us < ours[p_mine->second].at_us) {
                // An interrupt came between the two tracers' hooks on
                // the parent's entry, and ran its exit work (a preemption)
                // before this tracer's hook: function_graph shows that
                // work in the parent, this tracer before it.
                --compared;
                ++left_out;
            } else if (on_way_out(ours, k)) {
                // An interrupt's way out, which hangs here on the call it
                // came in, and in function_graph where its own hooks had
                // left the task: elsewhere when it came in their return
                // hook (the call's code done, function_graph's record of
                // its return made or not yet), which this tracer does not
                // have. The call it hangs on here lasts through it.
                stretch();
                --compared;
                ++left_out;
            } else {
                stretch();
                ++kinds[theirs[j].name + " under " +
                        (ours[k].parent >= 0 ? ours[static_cast<std::size_t>(ours[k].parent)].name
                                             : "nothing") +
                        ", not " + theirs[static_cast<std::size_t>(p_theirs)].name];
            }
        }
        // Each call's end between the last entry function_graph saw in it
        // and the next after its return, as this tracer timed those entries.
        for (std::size_t j = i; j < end; ++j) {
            if (mine.count(j) == 0 || ours[mine[j]].dur_us < 0 || theirs[j].dur_us < 0 ||
                stretched.count(static_cast<int>(mine[j])) != 0) {
                continue;
            }
            const call &c = ours[mine[j]];
            std::size_t m = j + 1;
            double last_inside = c.at_us;
            for (; m < theirs.size() && theirs[m].depth > theirs[j].depth; ++m) {
                if (mine.count(m) != 0) {
                    last_inside = std::max(last_inside, ours[mine[m]].at_us);
                }
            }
            const bool next_known = m < end && mine.count(m) != 0;
            ++bounded;
            if (c.at_us + c.dur_us + 1.0 >= last_inside &&
                (!next_known || c.at_us + c.dur_us <= ours[mine[m]].at_us + 1.0)) {
                ++within;
            } else {
                ++kinds["ends outside its bounds: " + c.name];
            }
            const bool near =
                std::fabs(c.dur_us - theirs[j].dur_us) <= std::max(0.1 * theirs[j].dur_us, 5.0);
            ++timed;
            close += near ? 1 : 0;
            // A system call's time from its entry's line to its return's,
            // each tracer's events stamped alike (function_graph's duration
            // column starts before its entry's stamp).
            const double root_us = theirs[j].returned_us - theirs[j].at_us;
            if (j == i && split_at < 0 && theirs[j].returned_us >= 0 && root_us >= 20) {
                const bool root_near =
                    std::fabs(c.dur_us - root_us) <=
                    std::max(0.1 * root_us, 5.0) + static_cast<double>(end - i - 1) * least_leaf_us;
                ++root_timed;
                root_close += root_near ? 1 : 0;
                if (!root_near) {
                    std::cout << "  " << c.name << " at " << c.at_us << " us: " << c.dur_us
                              << " us, function_graph " << root_us << " us\n";
                }
            }
        }
        i = end;
    }
    std::cout << "function_graph: " << roots << " system calls; " << compared << " calls compared, "
              << agree << " with the same parent; " << left_out
              << " left out (switch probes, interrupt work, begun before the window); " << within
              << " of " << bounded << " ends within their bounds; " << close << " of " << timed
              << " durations within 10% or 5 us; " << root_close << " of " << root_timed
              << " system calls of 20 us or more within 10% or 5 us, plus " << least_leaf_us
              << " us per nested call\n";
    for (const auto &[kind, n] : kinds) {
        std::cout << "  " << n << "x " << kind << "\n";
    }
    EXPECT_LE(roots_left_out, 1) << "system calls not found";
    EXPECT_GE(roots, 6);
    EXPECT_GT(compared, 50);
    // The debug kernel's lock and preemption checking calls traced code
    // from untraced code far more, and its IPIs' way out (no saved
    // registers to say where they came in) is guessed: it does not reach
    // the bar yet, 97% of parents there (97.9% to 99.8% seen: the calls of
    // an IPI's way out hang from the last call entered, which may have
    // returned, and function_graph shows a preempt_count_sub open across a
    // whole __schedule), and one end in a hundred out of its bounds.
    const bool debug = result_file("checkers").find("/proc/lockdep") != std::string::npos;
    EXPECT_GE(agree * 100, compared * (debug ? 97 : 99))
        << "fewer than " << (debug ? 97 : 99) << "% of calls under the same parent";
    EXPECT_GE(within * 100, bounded * (debug ? 99 : 100)) << "calls ending outside their bounds";
    EXPECT_GE(root_close * 100, root_timed * 95)
        << "fewer than 95% of system calls within 10% or 5 us of function_graph's, plus its "
           "least leaf time per nested call";
}

// Each read's entry function jumps to ksys_read: it shows as
// "__x64_sys_read() {" (arm64's "__arm64_sys_read() {") with ksys_read
// nested, as function_graph shows it (after a preemption's calls, when
// one comes first).
TEST(Vm, ATailCallNestsInTheCallThatJumped) {
    const std::vector<call> ours = calls_in(result_file("calls/graph"), calls_task());
    int reads = 0;
    for (std::size_t k = 0; k + 1 < ours.size(); ++k) {
        if (ours[k].name != sys("read") || ours[k].interrupt) {
            continue;
        }
        ++reads;
        bool nested = false;
        for (std::size_t child = k + 1; child < ours.size() && !nested; ++child) {
            nested = ours[child].name == "ksys_read" && ours[child].parent == static_cast<int>(k);
        }
        EXPECT_TRUE(nested) << sys("read") << " at " << ours[k].at_us << " us";
    }
    EXPECT_GE(reads, 5);
}

// A task switch as the graph shows it on a CPU: from the switch-out line
// to the next task's first line, the calls are the switching task's own.
// Interrupts are off there, so none is shown as an interrupt's (x86 runs
// __switch_to on the next task's stack), and none lasts past the next
// task's first line.
TEST(Vm, ASwitchsCallsEndBeforeTheNextTaskRuns) {
    struct cpu_state {
        int prev = -1; // the task switching out, -1: none
        std::vector<double> ends;
    };
    std::map<int, cpu_state> cpus;
    int switches = 0;
    int calls = 0;
    for (const std::string &line : lines_of(result_file("calls/graph"))) {
        int cpu = 0;
        int pid = 0;
        std::string rest;
        if (!columns(line, cpu, pid, rest)) {
            continue;
        }
        cpu_state &c = cpus[cpu];
        const double at_us = std::atof(line.c_str()) * 1e6;
        const std::size_t prev_at = rest.find("/* sched_switch: ");
        if (prev_at != std::string::npos) {
            c.prev = pid;
            c.ends.clear();
            ++switches;
            continue;
        }
        if (c.prev < 0) {
            continue;
        }
        EXPECT_EQ(rest.find("==========>"), std::string::npos) << "in a switch: " << line;
        if (pid != c.prev) {
            for (const double end : c.ends) {
                EXPECT_LE(end, at_us + 1.0) << "a switching task's call lasts past " << line;
            }
            c.prev = -1;
            continue;
        }
        const std::size_t bar = rest.find("|  ");
        const std::size_t digit = rest.find_first_of("0123456789");
        if (bar != std::string::npos && digit < bar && rest.find("();", bar) != std::string::npos) {
            c.ends.push_back(at_us + std::atof(rest.c_str() + digit));
            ++calls;
        }
    }
    EXPECT_GT(switches, 10);
    EXPECT_GT(calls, 0) << "no calls seen between a switch-out and the next task";
}

// latency_graph is well formed: every "{" has its "}" (those open at the
// window's end say so), and every line's time lies within the window.
TEST(Vm, GraphIsWellFormed) {
    const std::string graph = result_file("calls/graph");
    const double start_us = number(graph, "start_us");
    const double end_us = number(graph, "end_us");
    int opened = 0;
    int closed = 0;
    int lines = 0;
    for (const std::string &line : lines_of(graph)) {
        if (line.empty() || line[0] == '#' || line.find(" | ") == std::string::npos) {
            continue;
        }
        const double at_us = std::atof(line.c_str()) * 1e6;
        EXPECT_GE(at_us, std::floor(start_us)) << line;
        EXPECT_LE(at_us, end_us) << line;
        opened += line.find("() {") != std::string::npos ? 1 : 0;
        closed += line.find("|  ") != std::string::npos &&
                          trimmed(line.substr(line.rfind("|  ") + 3)).rfind('}', 0) == 0
                      ? 1
                      : 0;
        ++lines;
    }
    EXPECT_GT(opened, 10);
    EXPECT_EQ(opened, closed);
    EXPECT_GT(lines, 100);
}

// Perfetto's trace processor, where CMake's VORMEK_PERFETTO says ("" if
// it is not there).
std::string perfetto() {
    return !read_file(std::string(VORMEK_PERFETTO) + "/query").empty() ? VORMEK_PERFETTO : "";
}

// Perfetto's trace processor on a saved file: the rows of a query, each a
// list of fields without their quotes.
std::vector<std::vector<std::string>> query(const std::string &file, const std::string &sql) {
    std::vector<std::vector<std::string>> rows;
    FILE *out =
        popen((perfetto() + "/query '" + results() + "/" + file + "' '" + sql + "'").c_str(), "r");
    std::string text;
    char buf[4096];
    for (std::size_t n; out != nullptr && (n = std::fread(buf, 1, sizeof(buf), out)) > 0;) {
        text.append(buf, n);
    }
    EXPECT_TRUE(out != nullptr && pclose(out) == 0) << sql << " on " << file;
    for (const std::string &line : lines_of(text)) {
        std::vector<std::string> row;
        std::size_t from = 0;
        for (std::size_t comma; (comma = line.find(',', from)) != std::string::npos;
             from = comma + 1) {
            row.push_back(line.substr(from, comma - from));
        }
        row.push_back(line.substr(from));
        for (std::string &f : row) {
            f.erase(std::remove(f.begin(), f.end(), '"'), f.end());
        }
        rows.push_back(row);
    }
    if (!rows.empty()) {
        rows.erase(rows.begin()); // the header
    }
    return rows;
}

// latency_slices opens in Perfetto with one slice per call: for the window's
// task, each at its call's time (Perfetto reads times as floating point:
// rounded to the microsecond), with its name, duration and nesting.
TEST(Vm, SlicesOpenInPerfettoAsTheGraphsCalls) {
    if (perfetto().empty()) {
        SKIP_UNLESS_CI("Perfetto's trace processor is not in " VORMEK_PERFETTO);
    }
    // The threads' slices: the cause's are on its tasks' processes.
    const auto slices = query("calls/slices", "select s.ts, s.dur, s.name, s.depth from slice s "
                                              "join thread_track t on s.track_id = t.id");
    EXPECT_EQ(static_cast<double>(slices.size()), number(result_file("calls/graph"), "calls"));
    std::multimap<std::pair<long long, std::string>, std::pair<double, int>> by_start;
    for (const auto &row : slices) {
        ASSERT_EQ(row.size(), 4U);
        by_start.insert({{std::llround(std::stod(row[0]) / 1000), row[2]},
                         {std::stod(row[1]) / 1000, std::stoi(row[3])}});
    }
    int matched = 0;
    for (const call &c : calls_in(result_file("calls/graph"), calls_task())) {
        // Several calls of one name may start in the same microsecond.
        const auto range = by_start.equal_range({std::llround(c.at_us), c.name});
        const bool found = std::any_of(range.first, range.second, [&](const auto &slice) {
            return (c.dur_us < 0 || std::fabs(slice.second.first - c.dur_us) <= 1.0) &&
                   (c.interrupt || slice.second.second == c.depth);
        });
        EXPECT_TRUE(found) << c.name << " at " << c.at_us << " us, " << c.dur_us << " us, depth "
                           << c.depth;
        ++matched;
    }
    EXPECT_GT(matched, 50);
}

// The cause of a window blocked on a mutex, in latency_slices: Perfetto
// shows the opener's wait, the owner's hold and what held the owner up as
// slices on their tasks, each as long as the report's cause line says.
TEST(Vm, TheCauseOpensInPerfettoAsSlicesOnItsTasks) {
    if (perfetto().empty()) {
        SKIP_UNLESS_CI("Perfetto's trace processor is not in " VORMEK_PERFETTO);
    }
    const std::string cause = field(result_file("locked/report"), "cause");
    const std::string out = result_file("locked/stdout");
    const std::string task = "vm_window-" + first_line(out);
    const auto pid_of = [&out](const std::string &name) {
        const std::size_t at = out.find("\n" + name + " ");
        return at == std::string::npos
                   ? std::string()
                   : trimmed(out.substr(at + name.size() + 2,
                                        out.find('\n', at + 1) - at - name.size() - 2));
    };
    const std::string holder = "holder-" + pid_of("holder");
    const std::string busy = "busy-" + pid_of("busy");
    // "... waited for KIND LOCK W us, held by ...; ... to run B us behind busy-...".
    const auto us_before = [&cause](const std::string &marker) {
        const std::size_t at = cause.find(marker);
        const std::size_t from = at == std::string::npos ? at : cause.rfind(' ', at - 1);
        return from == std::string::npos ? -1.0 : std::atof(cause.c_str() + from + 1);
    };
    const std::map<std::string, double> expected = {
        {"cause: waited for a lock held by " + holder, us_before(" us, held by")},
        {"cause: held a lock wanted by " + task, us_before(" us, held by")},
        {"cause: waited to run behind " + busy, us_before(" us behind busy-")},
        {"cause: ran while it held up " + holder, us_before(" us behind busy-")}};
    std::map<std::string, double> got;
    for (const auto &row : query("locked/slices", "select name, dur from slice")) {
        ASSERT_EQ(row.size(), 2U);
        if (row[0].rfind("cause: ", 0) == 0) {
            got[row[0]] = std::stod(row[1]) / 1000;
        }
    }
    ASSERT_EQ(got.size(), expected.size()) << cause;
    const double lock_us = us_before(" us, held by");
    for (const auto &[name, us] : expected) {
        ASSERT_EQ(got.count(name), 1U) << name << "; " << cause;
        // The slices begin and end at events' microsecond times. The
        // owner's wait holds busy's run, and lies within the lock's wait.
        if (us == lock_us) {
            EXPECT_NEAR(got[name], us, 2.0) << name << "; " << cause;
        } else {
            EXPECT_GE(got[name], us - 2.0) << name << "; " << cause;
            EXPECT_LE(got[name], lock_us + 2.0) << name << "; " << cause;
        }
    }
}

// latency_trace opens in Perfetto as ftrace text: a sched row per
// sched_switch line, and its tasks as threads.
TEST(Vm, ReportsOpenInPerfettoAsFtraceText) {
    if (perfetto().empty()) {
        SKIP_UNLESS_CI("Perfetto's trace processor is not in " VORMEK_PERFETTO);
    }
    for (const char *name : {"full/stdout", "base/report", "verbose/report", "wakeups/report",
                             "preempted/report", "calls/report"}) {
        SCOPED_TRACE(name);
        int switches = 0;
        std::set<std::string> tasks;
        std::set<std::string> threads;
        for (const event &e : events_of(result_file(name))) {
            if (e.body.rfind("sched_switch: ", 0) == 0) {
                ++switches;
                tasks.insert(e.task.substr(e.task.rfind('-') + 1));
            }
        }
        const auto rows = query(name, "select count(*) from sched");
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0][0], std::to_string(switches));
        EXPECT_GT(switches, 0);
        for (const auto &row : query(name, "select tid from thread")) {
            threads.insert(row[0]);
        }
        for (const std::string &tid : tasks) {
            EXPECT_EQ(threads.count(tid), 1U) << "task " << tid;
        }
    }
}

} // namespace
