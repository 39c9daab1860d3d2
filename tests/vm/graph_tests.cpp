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
    int depth, parent;    // parent: index, or -1
    int children;
    bool interrupt; // between "==========>" and "<==========" on its CPU
    int cpu;
};

// A task's calls in entry order. Interrupt-side calls nest on their own.
// In this tracer's graph, the calls the task makes after its switch-out
// line and before it runs again are the switch's own (they return before
// the stack switch); function_graph's pid filter follows the switch from
// its own probe on and does not show them: they are left out.
std::vector<call> calls_in(const std::string &text, int pid) {
    std::vector<call> calls;
    std::map<int, bool> in_interrupt;
    std::map<int, std::vector<int>> open; // 0: the task's stack; CPU + 1: interrupts
    bool switched_out = false;
    const std::string prev = " prev_pid=" + std::to_string(pid) + " ";
    const std::string next = " next_pid=" + std::to_string(pid) + " ";
    for (const std::string &line : lines_of(text)) {
        const std::size_t cpu_at = line.find(" | ");
        const std::size_t proc_at = line.find(") ", cpu_at);
        const std::size_t rest_at = line.find(" | ", proc_at);
        if (line.empty() || line[0] == '#' || rest_at == std::string::npos) {
            continue;
        }
        const int cpu = std::atoi(line.c_str() + cpu_at + 3);
        const std::string proc = trimmed(line.substr(proc_at + 2, rest_at - proc_at - 2));
        const std::string rest = line.substr(rest_at + 3);
        if (rest.rfind("==========>", 0) == 0 || rest.rfind("<==========", 0) == 0) {
            in_interrupt[cpu] = rest[0] == '=';
            continue;
        }
        if (rest.find("/* sched_switch: ") != std::string::npos) {
            switched_out = rest.find(prev) != std::string::npos ||
                           (switched_out && rest.find(next) == std::string::npos);
        }
        const std::size_t bar = rest.find("|  ");
        if (std::atoi(proc.c_str() + proc.rfind('-') + 1) != pid || bar == std::string::npos) {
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
               static_cast<int>(stack.size()),
               stack.empty() ? -1 : stack.back(),
               0,
               in_interrupt[cpu],
               cpu};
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
           name.find("do_softirq") != std::string::npos || name == "handle_softirqs";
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
    int roots = 0;
    int left_out = 0;
    int compared = 0;
    int agree = 0;
    int bounded = 0;
    int within = 0;
    int timed = 0;
    int close = 0;
    int root_timed = 0;
    int root_close = 0;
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
            // The next call of that name here, past interrupts' calls and,
            // inside a system call, at most a few calls function_graph
            // does not show.
            std::size_t k = o;
            for (int extra = 0; k < ours.size() && (j == i || extra <= 8); ++k) {
                if (ours[k].interrupt) {
                    continue;
                }
                if (ours[k].name == theirs[j].name) {
                    break;
                }
                ++extra;
            }
            ++compared;
            if (k >= ours.size() || ours[k].name != theirs[j].name) {
                ++kinds["not found: " + theirs[j].name];
                continue;
            }
            mine[j] = k;
            o = k + 1;
            const int p_theirs = theirs[j].parent;
            if (j == i) {
                ++agree;
            } else if (mine.count(static_cast<std::size_t>(p_theirs)) != 0 &&
                       static_cast<int>(mine[static_cast<std::size_t>(p_theirs)]) ==
                           ours[k].parent) {
                ++agree;
            } else {
                ++kinds[theirs[j].name + " under " +
                        (ours[k].parent >= 0 ? ours[static_cast<std::size_t>(ours[k].parent)].name
                                             : "nothing") +
                        ", not " + theirs[static_cast<std::size_t>(p_theirs)].name];
            }
        }
        // Each call's end between the last entry function_graph saw in it
        // and the next after its return, as this tracer timed those entries.
        for (std::size_t j = i; j < end; ++j) {
            if (mine.count(j) == 0 || ours[mine[j]].dur_us < 0 || theirs[j].dur_us < 0) {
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
            const bool near = std::fabs(c.dur_us - theirs[j].dur_us) <=
                              std::max(0.1 * theirs[j].dur_us, 5.0);
            ++timed;
            close += near ? 1 : 0;
            if (j == i && theirs[j].dur_us >= 20) {
                ++root_timed;
                root_close += near ? 1 : 0;
            }
        }
        i = end;
    }
    std::cout << "function_graph: " << roots << " system calls; " << compared
              << " calls compared, " << agree << " with the same parent; " << left_out
              << " left out (switch probes, interrupt work); " << within << " of " << bounded
              << " ends within their bounds; " << close << " of " << timed
              << " durations within 10% or 5 us; " << root_close << " of " << root_timed
              << " system calls of 20 us or more within 10% or 5 us\n";
    for (const auto &[kind, n] : kinds) {
        std::cout << "  " << n << "x " << kind << "\n";
    }
    EXPECT_GE(roots, 6);
    EXPECT_GT(compared, 50);
    EXPECT_GE(agree * 100, compared * 99) << "fewer than 99% of calls under the same parent";
    EXPECT_EQ(within, bounded) << "calls ending outside their bounds";
    EXPECT_GE(root_close * 100, root_timed * 95)
        << "fewer than 95% of system calls within 10% or 5 us of function_graph's";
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
    const auto slices = query("calls/slices", "select ts, dur, name, depth from slice");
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
