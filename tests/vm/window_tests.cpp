// Windows on a real kernel (scenarios 06 to 10, 15): what each knob does, a
// small buffer that fills, the kernel's function tracer beside a window,
// keeping the worst window, who may open and close one, and the histogram.
#include "report_parser.hpp"

extern "C" {
#include "hist_bucket.h"
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <numeric>
#include <string>

namespace {

TEST(Vm, EachKnobDoesWhatItsNameSays) {
    const window_run base = window_case("base");
    ASSERT_TRUE(base.opened) << base.report.substr(0, 600);
    EXPECT_GT(number(base.report, "recorded"), 0) << "no function entries";
    EXPECT_GE(cpus_of(base.events).size(), 2U) << "trace_all_cpus=1 recorded one CPU";
    EXPECT_FALSE(has_event(base.events, "", "sched_waking"));
    EXPECT_EQ(base.report.find("[ffff"), std::string::npos) << "raw addresses when compact";
    EXPECT_EQ(std::stol(result_file("base/max-latency")),
              static_cast<long>(number(base.report, "length_us")));

    // trace_enabled=0 and trace_user_triggered=0: the markers opened nothing.
    EXPECT_FALSE(window_case("disabled").opened);
    EXPECT_FALSE(window_case("untriggered").opened);

    const window_run nofunctions = window_case("nofunctions");
    ASSERT_TRUE(nofunctions.opened);
    EXPECT_EQ(number(nofunctions.report, "recorded"), 0);
    EXPECT_TRUE(has_event(nofunctions.events, nofunctions.task,
                          "sys_enter: NR " + nr("clock_nanosleep") + " "));

    const window_run onecpu = window_case("onecpu");
    ASSERT_TRUE(onecpu.opened);
    EXPECT_EQ(cpus_of(onecpu.events), std::set<int>{opened_cpu(onecpu.report)});

    const window_run verbose = window_case("verbose");
    ASSERT_TRUE(verbose.opened);
    EXPECT_TRUE(std::all_of(verbose.events.begin(), verbose.events.end(), [](const event &e) {
        return e.body.size() > 13 && e.body.compare(e.body.size() - 13, 5, " ctx=") == 0;
    })) << "a line without its raw preempt count";
    EXPECT_NE(verbose.report.find("[ffff"), std::string::npos);

    const window_run wakeups = window_case("wakeups");
    ASSERT_TRUE(wakeups.opened);
    const std::string woken = "comm=vm_window pid=" + first_line(wakeups.out) + " prio=120 ";
    EXPECT_TRUE(has_event(wakeups.events, "", "sched_waking: " + woken));
    EXPECT_TRUE(
        has_event(wakeups.events, wakeups.task, "wakeup_latency: " + woken + "latency_us="));

    // window_report_latency drops a window under preempt_thresh: the report
    // still shows the one before.
    EXPECT_EQ(trimmed(result_file("thresh-before/max-latency")), "0");
    const window_run thresh = window_case("thresh");
    EXPECT_FALSE(thresh.opened) << "a window under preempt_thresh was kept";
    EXPECT_EQ(field(thresh.report, "opened_by"), field(verbose.report, "opened_by"));
    const auto before = dropped(result_file("thresh-before/report"));
    EXPECT_EQ(dropped(thresh.report), std::make_pair(before.first, before.second + 1));
}

// A 64-event buffer: stopping keeps the window's start, in time order on
// each CPU; overwriting keeps its end. The latency line counts the lost
// events as the events line does.
TEST(Vm, ASmallBufferKeepsTheStartOrTheEndAndCountsWhatWasLost) {
    const window_run stopping = window_case("stopping");
    const window_run overwriting = window_case("overwriting");
    for (const window_run *c : {&stopping, &overwriting}) {
        SCOPED_TRACE(field(c->report, "events"));
        ASSERT_TRUE(c->opened);
        const double kept = number(c->report, "events");
        const double lost = number(c->report, "events", "kept, ");
        EXPECT_GT(lost, 0) << "nothing lost";
        long shown = -1;
        long total = -1;
        EXPECT_EQ(
            std::sscanf(field(c->report, "latency").c_str(), "%*d us, #%ld/%ld", &shown, &total),
            2);
        EXPECT_EQ(shown, static_cast<long>(kept));
        EXPECT_EQ(total, static_cast<long>(kept + lost));
    }
    EXPECT_NE(field(stopping.report, "events").find("recording stopped"), std::string::npos);
    EXPECT_NE(field(overwriting.report, "events").find("overwritten"), std::string::npos);

    // A stopped buffer's events on each CPU are in time order: a slot is
    // claimed and stamped at once, so an interrupt's events cannot come
    // between. On the opener's CPU the first is near the start of the
    // 100 ms window: in its first quarter, since the emulator may stall
    // for milliseconds before it first runs code that arming just patched
    // (3.7 ms seen on the debug kernel).
    std::map<int, std::vector<double>> per_cpu;
    for (const event &e : stopping.events) {
        per_cpu[e.cpu].push_back(e.at_us);
    }
    for (const auto &[cpu, times] : per_cpu) {
        SCOPED_TRACE("cpu " + std::to_string(cpu));
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_LE(times[i - 1], times[i]) << "event " << i;
        }
    }
    const std::vector<double> &opener = per_cpu[opened_cpu(stopping.report)];
    ASSERT_FALSE(opener.empty());
    EXPECT_GE(opener.front(), 0);
    EXPECT_LT(opener.front(), number(stopping.report, "length_us") / 4);
    // The latest event on the opener's CPU (an idle CPU may record its few
    // events late), and the latest of all when overwriting: an interrupt at
    // the end marker may fill the last 64 slots, so the end is told by time.
    EXPECT_LT(*std::max_element(opener.begin(), opener.end()),
              number(stopping.report, "length_us") / 2);
    double latest = -1;
    for (const event &e : overwriting.events) {
        latest = std::max(latest, e.at_us);
    }
    EXPECT_GT(latest, number(overwriting.report, "length_us") - 1000);
}

// The kernel's function tracer on the markers' system call and the sleep,
// while the tracer's own hooks trace the window: each sees the window.
// ftrace's flags column in 5 columns: 6.1's PREEMPT_RT ftrace prints
// "dnLh21." (need-resched-lazy after need-resched, preempt-lazy depth after
// the preempt depth); later kernels show the lazy flag in the need-resched
// column: l alone, L with the CPU's preempt bit, b with need-resched, B
// with both.
std::string five_columns(const std::string &flags) {
    if (flags.size() != 7) {
        return flags;
    }
    const std::map<std::pair<char, char>, char> lazy = {
        {{'.', 'L'}, 'l'}, {{'p', 'L'}, 'L'}, {{'n', 'L'}, 'b'}, {{'N', 'L'}, 'B'}};
    const auto found = lazy.find({flags[1], flags[2]});
    const char need = found != lazy.end() ? found->second : flags[1];
    return std::string{flags[0], need, flags[3], flags[4], flags[6]};
}

TEST(Vm, KernelFunctionTracerBesideAWindow) {
    const case_result run = run_case("ftrace-beside");
    EXPECT_EQ(run.status, 0);
    const std::string task = window_task("ftrace-beside");
    const std::string report = result_file("ftrace-beside/report");
    EXPECT_EQ(field(report, "window"), "closed");
    EXPECT_EQ(field(report, "closed_by"), task);
    EXPECT_TRUE(has_event(events_of(report), task, "do_nanosleep"));
    int markers = 0;
    int sleeps = 0;
    for (const std::string &line : lines_of(result_file("ftrace-beside/ftrace"))) {
        if (line.rfind('#', 0) != 0 && trimmed(line).rfind(task + " ", 0) == 0) {
            markers += line.find(": " + sys("gettimeofday") + " <-") != std::string::npos ? 1 : 0;
            sleeps += line.find(": " + sys("clock_nanosleep") + " <-") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(markers, 2) << result_file("ftrace-beside/ftrace");
    EXPECT_EQ(sleeps, 1);
    // The latency header names the preemption model as the kernel's own
    // latency-format header does.
    auto model = [](const std::string &header) {
        const std::size_t from = header.find("(M:");
        const std::size_t to = header.find(" VP:", from);
        return from == std::string::npos || to == std::string::npos
                   ? std::string()
                   : header.substr(from + 3, to - from - 3);
    };
    const std::string kernel_model = model(result_file("ftrace-beside/ftrace-header"));
    EXPECT_NE(kernel_model, "");
    EXPECT_EQ(model(report), kernel_model);
    // Each switch of the window is ftrace's own sched_switch line for it,
    // flags column and all (irqs off, need-resched, hard or soft interrupt,
    // preemption and migrate-disable depth; 6.1's PREEMPT_RT ftrace has two
    // more columns for its lazy preemption, whose flag the report shows in
    // the need-resched column as later kernels do): the same text on the same
    // CPU, the nearest within 10 ms (under the emulator, the two stamps of
    // one switch lie up to milliseconds apart).
    const std::vector<event> theirs = events_of(result_file("ftrace-beside/ftrace"), true);
    int switches = 0;
    for (const event &e : events_of(report, true)) {
        if (e.body.rfind("sched_switch: ", 0) != 0) {
            continue;
        }
        const event *twin = nullptr;
        for (const event &f : theirs) {
            if (f.cpu == e.cpu && f.body == e.body && std::fabs(f.at_us - e.at_us) < 10000 &&
                (twin == nullptr ||
                 std::fabs(f.at_us - e.at_us) < std::fabs(twin->at_us - e.at_us))) {
                twin = &f;
            }
        }
        ++switches;
        EXPECT_TRUE(twin != nullptr) << e.body;
        EXPECT_EQ(e.flags, twin != nullptr ? five_columns(twin->flags) : "none") << e.body;
    }
    EXPECT_GT(switches, 0);
}

// Windows of 100, 5 and 400 ms with preempt_thresh 0, then of 5 and 100 ms
// with preempt_thresh 50000, kept or dropped by window_report_latency: the
// window each report shows, what preempt_max_latency then holds, what was
// dropped, and whether a poller of the knob was woken, at once, of a new
// maximum.
TEST(Vm, TheWorstWindowIsKeptByFtracesRules) {
    struct step {
        const char *name, *shown;
        int not_longer, shorter; // dropped since the scenario began
        bool told;
    };
    const step steps[] = {
        {"keep-100", "keep-100", 0, 0, true},     {"keep-5", "keep-100", 1, 0, false},
        {"keep-400", "keep-400", 1, 0, true},     {"thresh-5", "keep-400", 1, 1, false},
        {"thresh-100", "thresh-100", 1, 1, true},
    };
    const auto before = dropped(result_file("keep-before/report"));
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        const std::string name = s.name;
        const std::string report = result_file(name + "/report");
        EXPECT_EQ(field(report, "closed_by"), window_task(s.shown));
        const std::string max = trimmed(result_file(name + "/max-latency"));
        EXPECT_EQ(max, std::to_string(static_cast<long>(number(report, "length_us"))));
        EXPECT_EQ(field(report, "latency").rfind(max + " us, #", 0), 0U);
        EXPECT_EQ(dropped(report),
                  std::make_pair(before.first + s.not_longer, before.second + s.shorter));
        // The poller waits up to 6 s: woken by a kept window, well before.
        const std::vector<std::string> poll = lines_of(result_file(name + "/poll"));
        ASSERT_EQ(poll.size(), 3U);
        EXPECT_EQ(poll[1], s.told ? "event " + max : "timeout");
        long waited_ms = -1;
        ASSERT_EQ(std::sscanf(poll[2].c_str(), "waited %ld ms", &waited_ms), 1) << poll[2];
        if (s.told) {
            EXPECT_LT(waited_ms, 4000) << "poll woke only at its timeout";
        }
    }
    // With a threshold the kept window sets the knob, though shorter.
    EXPECT_LT(std::stol(result_file("thresh-100/max-latency")),
              std::stol(result_file("keep-400/max-latency")));
}

// One process opens a window and another closes it; a third's ordinary
// gettimeofday(&tv, NULL) in between is recorded but is no marker. A
// thread's window is its process's.
TEST(Vm, WhoOpensAndClosesAWindow) {
    const std::string report = result_file("handover/report");
    const std::string opener = "vm_window-" + first_line(result_file("handover/opener"));
    const std::string ordinary = "vm_window-" + first_line(result_file("handover/ordinary"));
    const std::string closer = "vm_window-" + first_line(result_file("handover/closer"));
    EXPECT_EQ(trimmed(result_file("handover/ordinary-status")), "0");
    EXPECT_EQ(field(report, "opened_by").rfind(opener + " on cpu ", 0), 0U)
        << report.substr(0, 900);
    EXPECT_EQ(field(report, "closed_by"), closer);
    const std::vector<event> events = events_of(report);
    const std::vector<std::string> calls = calls_of(events, ordinary);
    EXPECT_NE(std::find(calls.begin(), calls.end(), numbered("gettimeofday")), calls.end());
    EXPECT_FALSE(has_event(events, ordinary, "sys_enter: NR " + nr("gettimeofday") + " (0, "))
        << "no time value";
    EXPECT_TRUE(has_event(events, closer, "sys_enter: NR " + nr("gettimeofday") + " (0, 0, "));

    // A second thread's window is its process's: the thread group's id in
    // opened_by, closed_by and the latency block's task.
    const std::string thread = result_file("thread/report");
    const std::string process = window_task("thread");
    EXPECT_EQ(run_case("thread").status, 0);
    EXPECT_EQ(field(thread, "opened_by").rfind(process + " on cpu ", 0), 0U)
        << thread.substr(0, 900);
    EXPECT_EQ(field(thread, "closed_by"), process);
    EXPECT_NE(thread.find("\n#    | task: " + process + " (uid:0 "), std::string::npos);
}

} // namespace

// latency_hist over windows of 3, 25, 25, 65 and 3 ms in buckets of 20 ms
// up to 60 ms, after an earlier window that preempt_max_latency written 0
// left out. Each window's length lies between its sleep and what vm_window
// measured around its markers: where both fall in one bucket (as they do
// but on a stalled host: 25 ms once took 88), it is counted there, else in
// one of those between; buckets print up to the last one used. The
// minimum, average and maximum lie within the same bounds, the maximum
// being the kept window's length. Then a window open while the function
// hook was armed, dropped for it and not counted.
TEST(Vm, TheHistogramCountsEveryWindowSinceItWasReset) {
    const std::string hist = result_file("hist/histogram");
    EXPECT_NE(result_file("hist/before-reset").find("# Total: 000000001\n"), std::string::npos);
    const double slept_us[] = {3000, 25000, 25000, 65000, 3000};
    std::vector<double> measured;
    for (const std::string &line : lines_of(result_file("hist/windows"))) {
        if (line.rfind("marker to marker: ", 0) == 0) {
            measured.push_back(std::atof(line.c_str() + 18));
        }
    }
    ASSERT_EQ(measured.size(), 5U);
    // By bucket (60000: the overflows), the windows surely in it and those
    // that may be, as the module buckets them (20 ms wide, 3 of them).
    auto bucket = [](double us) {
        const long long b = hist_bucket(static_cast<unsigned long long>(us), 20000, 3);
        return b < 0 ? 60000L : static_cast<long>(b) * 20000;
    };
    std::map<long, int> least;
    std::map<long, int> most;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        least[bucket(slept_us[i])] += bucket(slept_us[i]) == bucket(measured[i]) ? 1 : 0;
        for (long b = bucket(slept_us[i]); b <= bucket(measured[i]); b += 20000) {
            ++most[b];
        }
    }
    std::map<long, int> counts{{60000, static_cast<int>(number(hist, "Histogram Overflows"))}};
    std::string last;
    for (const std::string &line : lines_of(hist)) {
        if (!line.empty() && line[0] != '#') {
            counts[std::stol(line)] = std::stoi(line.substr(7));
            last = line;
        }
    }
    for (long b = 0; b <= 60000; b += 20000) {
        EXPECT_GE(counts[b], least[b]) << "bucket " << b << "\n" << hist;
        EXPECT_LE(counts[b], most[b]) << "bucket " << b << "\n" << hist;
    }
    EXPECT_NE(last.substr(7), "000000") << hist;
    const double kept = std::floor(number(result_file("hist/report"), "length_us"));
    EXPECT_EQ(number(hist, "Total"), 5);
    EXPECT_EQ(number(hist, "Max Latencies"), kept);
    EXPECT_GE(kept, 65000);
    EXPECT_LE(kept, *std::max_element(measured.begin(), measured.end()));
    EXPECT_GE(number(hist, "Min Latencies"), 3000);
    EXPECT_LE(number(hist, "Min Latencies"), *std::min_element(measured.begin(), measured.end()));
    EXPECT_GE(number(hist, "Avg Latencies"), (3 + 25 + 25 + 65 + 3) * 1000 / 5);
    EXPECT_LE(number(hist, "Avg Latencies"),
              std::accumulate(measured.begin(), measured.end(), 0.0) / 5);
    EXPECT_EQ(result_file("hist/histogram-after-hooks"), hist);
    const std::string hooks = result_file("hist-hooks/report");
    EXPECT_EQ(number(hooks, "dropped_windows", "shorter than preempt_thresh, "), 1);
    EXPECT_EQ(field(hooks, "start_us"), field(result_file("hist/report"), "start_us"));
}
