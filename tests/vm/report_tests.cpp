// The report's lines on a real kernel: they read as ftrace's text, and
// their fields say what happened.
#include "report_parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>

namespace {

// The fields hold what happened: times since boot on ftrace's clock, merged
// across CPUs; a task preempted in the kernel shows R+; a waking's target is
// the CPU its task last ran on.
TEST(Vm, EventFieldsSayWhatHappened) {
    const window_run base = window_case("base");
    ASSERT_GE(cpus_of(base.events).size(), 2U);
    const double length_us = number(base.report, "length_us");
    double back_us = 0;
    for (std::size_t i = 0; i < base.events.size(); ++i) {
        EXPECT_GT(base.events[i].at_us, -1000) << base.events[i].body;
        // None after the window's end, though a CPU held up between its
        // check of the window and its event's stamp stamps it late.
        EXPECT_LE(base.events[i].at_us, length_us + 1) << base.events[i].body;
        back_us = i == 0 ? 0 : std::max(back_us, base.events[i - 1].at_us - base.events[i].at_us);
        // The scheduler switches with interrupts off (D: bottom halves
        // disabled too, as PREEMPT_RT may preempt such a task).
        if (base.events[i].body.rfind("sched_switch: ", 0) == 0) {
            EXPECT_EQ(base.events[i].flags.size(), 5U) << base.events[i].body;
            EXPECT_EQ(std::tolower(base.events[i].flags[0]), 'd') << base.events[i].body;
        }
    }
    // An interrupt that nests between a slot's claim and its time stamp
    // steps back by its own length; the CPUs' events one after the other
    // would step back by most of the window.
    EXPECT_LT(back_us, 1000) << "lines not merged by time";

    // The kernel's function tracer, on the same clock, saw the window's sleep
    // inside the window.
    const std::string beside = result_file("ftrace-beside/report");
    const std::string sleeper = window_task("ftrace-beside");
    int inside = 0;
    for (const event &e : events_of(result_file("ftrace-beside/ftrace"), true)) {
        if (e.task == sleeper && e.body.rfind(sys("clock_nanosleep") + " <-", 0) == 0) {
            EXPECT_GT(e.at_us, number(beside, "start_us"));
            EXPECT_LT(e.at_us, number(beside, "end_us"));
            ++inside;
        }
    }
    EXPECT_EQ(inside, 1);

    // dd, more of them than CPUs, never sleeps: it is preempted, mostly in
    // the kernel (R+), at times on its way back to user space (R).
    int preempted = 0;
    for (const event &e : window_case("preempted").events) {
        if (e.task.rfind("dd-", 0) == 0 && e.body.rfind("sched_switch: ", 0) == 0) {
            EXPECT_EQ(e.body.find(" prev_state=S "), std::string::npos) << e.body;
            preempted += e.body.find(" prev_state=R+ ") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_GT(preempted, 0) << "no preempted switch";

    // Each waking's target: the CPU its task last ran on, as its latest
    // switch onto or off a CPU says. Only a task that has not been queued
    // since is sure to be there: a second waking may follow one that moved
    // it, and a preempted task may be pulled to another CPU. So, rarely, may
    // a sleeper on 6.12, which keeps a task that blocked owing time on its
    // runqueue, where the balancer can move it; its waking requeues it on
    // the new CPU, where it next runs. A target read wrongly would miss far
    // more often than such moves, and on two CPUs only half as often land
    // where the task next ran.
    const std::vector<event> wakeups = window_case("wakeups").events;
    int checked = 0;
    int elsewhere = 0;
    int moved = 0;
    // The CPU of the task's next switch in after wakeups[i], or `otherwise`.
    const auto next_ran_on = [&wakeups](std::size_t i, const std::string &onto, int otherwise) {
        for (std::size_t j = i + 1; j < wakeups.size(); ++j) {
            if (wakeups[j].body.rfind("sched_switch: ", 0) == 0 &&
                wakeups[j].body.find(onto) != std::string::npos) {
                return wakeups[j].cpu;
            }
        }
        return otherwise;
    };
    for (std::size_t i = 0; i < wakeups.size(); ++i) {
        int pid = 0;
        int target = -1;
        if (std::sscanf(wakeups[i].body.c_str(),
                        "sched_waking: comm=%*s pid=%d prio=%*d target_cpu=%d", &pid,
                        &target) != 2) {
            continue;
        }
        const std::string onto = " next_pid=" + std::to_string(pid) + " ";
        const std::string off = " prev_pid=" + std::to_string(pid) + " ";
        const std::string woken = " pid=" + std::to_string(pid) + " ";
        for (std::size_t j = i; j-- > 0;) {
            const std::string &body = wakeups[j].body;
            if (body.rfind("sched_waking: ", 0) == 0 && body.find(woken) != std::string::npos) {
                break;
            }
            const bool left = body.find(off) != std::string::npos;
            if (body.rfind("sched_switch: ", 0) == 0 &&
                (left || body.find(onto) != std::string::npos)) {
                if (left && body.find(" prev_state=R") != std::string::npos) {
                    break;
                }
                ++checked;
                elsewhere += target != 0 ? 1 : 0;
                if (left && target != wakeups[j].cpu && target == next_ran_on(i, onto, target)) {
                    ++moved;
                } else {
                    EXPECT_EQ(target, wakeups[j].cpu) << wakeups[i].body << " after " << body;
                }
                break;
            }
        }
    }
    EXPECT_LE(moved * 20, checked) << moved << " sleepers moved of " << checked;
    EXPECT_GT(elsewhere, 0) << checked << " wakings checked, none onto another CPU than 0";
}

} // namespace

// "Where the time went" on workloads whose answer is known (its rules are
// analysis_tests'): waited: the opener sleeps 20 ms, then waits 30 ms or
// more behind a busy SCHED_FIFO task on its CPU, which took the timer
// interrupt that woke it. spin: a loop under timer interrupts.
TEST(Vm, WhereTheTimeWentAnswersKnownWorkloads) {
    const window_run waited = window_case("waited");
    ASSERT_TRUE(waited.opened);
    const std::string busy = "busy-" + waited.out.substr(waited.out.find("busy ") + 5);
    const std::string &report = waited.report;
    // The 20 ms sleep counts from the switch out, which an emulator stall
    // after the timer was armed makes late, to the timer's interrupt, which
    // a busy host delays (24.3 ms seen on the debug kernel, 21.8 ms on
    // 6.12-rt): at most 10 ms more than the sleep and its timer's own
    // lateness, as the report gives it, and well short of the wait after it.
    // The busy task spins 30 ms from when it sees the wakeup, which it polls
    // for with system calls that the emulator makes slow (17 ms late seen on
    // the debug kernel): the wait after the wakeup is at least 30 ms. The
    // bounds tell a sleep from a wait, and a wakeup's wait from a
    // preemption's.
    EXPECT_GE(number(report, "sleeping"), 10000);
    EXPECT_LE(number(report, "sleeping"), 30000 + number(report, "timer_sleeps", "woken "))
        << field(report, "timer_sleeps");
    EXPECT_GE(number(report, "waiting"), 29900);
    EXPECT_LE(number(report, "waiting"), 100000);
    EXPECT_GE(number(report, "waiting", "woken "), 29900) << field(report, "waiting");
    EXPECT_NE(field(report, "sleeping").find(": S "), std::string::npos);
    EXPECT_GE(number(report, "sleeping", "S "), 10000) << field(report, "sleeping");
    EXPECT_NEAR(number(report, "running") + number(report, "waiting") + number(report, "sleeping"),
                number(report, "length_us"), 3);
    // The busy task, on the opener's CPU, ran for most of the wait (the stop
    // task took 1.8 ms of it once on the debug kernel).
    const std::string instead = field(report, "ran_instead");
    EXPECT_EQ(instead.rfind(trimmed(busy) + " prio 49 ", 0), 0U) << instead;
    EXPECT_GE(number(report, "ran_instead", " prio 49 "), 0.75 * number(report, "waiting"))
        << instead;
    // The timer's interrupt woke the opener, and the wakeup names the task
    // it came on, as the waking event does: busy, or the idle task where a
    // stalled emulator took busy's timer and the opener's in one interrupt.
    const std::string pid = waited.task.substr(waited.task.rfind('-') + 1);
    const event *waking = nullptr;
    for (const event &e : waited.events) {
        if (e.body.rfind("sched_waking: ", 0) == 0 &&
            e.body.find(" pid=" + pid + " ") != std::string::npos) {
            waking = &e;
        }
    }
    ASSERT_NE(waking, nullptr) << "no waking of the opener in the report";
    EXPECT_TRUE(waking->flags.size() > 2 && (waking->flags[2] == 'h' || waking->flags[2] == 'H'))
        << waking->flags << " " << waking->body;
    EXPECT_NE(field(report, "woken")
                  .find("by " + waking->task + " from hardirq on cpu " +
                        std::to_string(waking->cpu) + ","),
              std::string::npos)
        << field(report, "woken");
    // The sleep was the opener's timer's: it ran long after the timer was
    // due, having waited behind busy.
    const std::string sleeps = field(report, "timer_sleeps");
    EXPECT_EQ(sleeps.rfind("1 ended by their timer; pid " + pid + " due at ", 0), 0U) << sleeps;
    EXPECT_GE(number(report, "timer_sleeps", "running "), 0.75 * number(report, "waiting"))
        << sleeps;
    EXPECT_LE(number(report, "timer_sleeps", "woken "), number(report, "timer_sleeps", "running "))
        << sleeps;
    // The cause is the busy task, whose run held up the opener's own wait
    // after its timer's wakeup: woken from an interrupt, there is no waker
    // to follow.
    const std::string cause = field(report, "cause");
    EXPECT_EQ(cause.rfind("woken ", 0), 0U) << cause;
    EXPECT_NE(cause.find(" after its timer was due: " + trimmed(busy) + " prio 49 ran "),
              std::string::npos)
        << cause;
    EXPECT_GE(number(report, "cause", " ran "), 0.75 * number(report, "waiting")) << cause;
    EXPECT_NE(cause.find(" while " + waited.task + " prio "), std::string::npos) << cause;
    EXPECT_EQ(cause.find("which then woke"), std::string::npos) << cause;

    // The loop ran under the timer's interrupts: some on its time, each
    // with an entry line of the loop's own in the report.
    const window_run spin = window_case("spin");
    ASSERT_TRUE(spin.opened);
    int entries = 0;
    for (const event &e : spin.events) {
        entries += e.task == spin.task && e.body.rfind("irq_handler_entry: ", 0) == 0 ? 1 : 0;
        entries +=
            e.task == spin.task && e.body.find("_entry: vector=") != std::string::npos ? 1 : 0;
    }
    const std::string interrupts = field(spin.report, "interrupts");
    int hard = -1;
    double hard_us = -1;
    ASSERT_EQ(std::sscanf(interrupts.c_str(), "%d hardirqs %lf us", &hard, &hard_us), 2)
        << interrupts;
    EXPECT_GE(hard, 3) << interrupts;
    EXPECT_LE(hard, entries) << interrupts;
    EXPECT_GT(hard_us, 0) << interrupts;
    EXPECT_LT(hard_us, number(spin.report, "running")) << interrupts;
}

// The cause behind a late wakeup: the opener waits in a pipe for a waker
// whose timer expires on CPU 1 while a busy SCHED_FIFO task spins there.
// The waker, or on PREEMPT_RT the timer thread that wakes it, waits to run
// from its wakeup until busy is done: the cause names busy with that wait,
// as the report's own events give it, and the chain back from the task held
// up to the opener.
TEST(Vm, TheCauseFollowsAWakerHeldUpByABusyTask) {
    const window_run held = window_case("held");
    ASSERT_TRUE(held.opened);
    ASSERT_EQ(number(held.report, "events", "kept, "), 0) << field(held.report, "events");
    const std::size_t at = held.out.find("busy ");
    ASSERT_NE(at, std::string::npos) << held.out;
    const std::string busy_pid = trimmed(held.out.substr(at + 5, held.out.find('\n', at) - at - 5));
    // The opener waited in a pipe, not on a timer.
    EXPECT_EQ(field(held.report, "timer_sleeps"), "0 ended by their timer");
    const std::string cause = field(held.report, "cause");
    ASSERT_EQ(cause.rfind("busy-" + busy_pid + " prio 49 ran ", 0), 0U) << cause;
    // "... while TASK-PID prio P waited to run, which then woke ...".
    const std::size_t task_at = cause.find(" while ");
    ASSERT_NE(task_at, std::string::npos) << cause;
    const std::string task = cause.substr(task_at + 7, cause.find(" prio ", task_at) - task_at - 7);
    const std::string pid = task.substr(task.rfind('-') + 1);
    // The task that runs the waker's timer: the waker itself, or on
    // PREEMPT_RT the timer thread (ktimers, or ksoftirqd where the kernel
    // has none).
    EXPECT_TRUE(task.rfind("waker-", 0) == 0 || task.rfind("ktimers/1-", 0) == 0 ||
                task.rfind("ksoftirqd/1-", 0) == 0)
        << cause;
    const std::string woke = ", which then woke " + held.task;
    EXPECT_TRUE(cause.size() > woke.size() &&
                cause.compare(cause.size() - woke.size(), woke.size(), woke) == 0)
        << cause;
    // The task's wait: from the waking that began it (none since it last
    // ran), or from busy's preemption of it, to its switch in, with busy
    // running in it. A task above busy, such as the stop task, may take a
    // little of it: busy was switched out halfway through once.
    double woken_us = -1;
    double in_us = -1;
    bool busy_ran = false;
    for (const event &e : held.events) {
        const bool is_switch = e.body.rfind("sched_switch: ", 0) == 0;
        const bool from_busy = e.body.find(" prev_pid=" + busy_pid + " ") != std::string::npos;
        if (e.body.rfind("sched_waking: ", 0) == 0 &&
            e.body.find(" pid=" + pid + " ") != std::string::npos && woken_us < 0) {
            woken_us = e.at_us;
        }
        if (is_switch && e.body.find(" prev_pid=" + pid + " ") != std::string::npos &&
            e.body.find(" prev_state=R") != std::string::npos &&
            e.body.find(" next_pid=" + busy_pid + " ") != std::string::npos) {
            woken_us = e.at_us;
        }
        busy_ran = busy_ran || (woken_us >= 0 && is_switch && from_busy);
        if (is_switch && e.body.find(" next_pid=" + pid + " ") != std::string::npos) {
            if (woken_us >= 0 && busy_ran) {
                in_us = e.at_us;
                break;
            }
            woken_us = -1;
            busy_ran = false;
        }
    }
    ASSERT_GE(woken_us, 0) << "no waking or preemption of " << task;
    ASSERT_GE(in_us, 0) << task << " did not run after busy while it waited";
    EXPECT_NEAR(number(held.report, "cause", " ran "), in_us - woken_us, 0.1 * (in_us - woken_us))
        << cause;
    // The program's own measure: busy spun about 40 ms past the sleep.
    const std::size_t held_at = held.out.find("held ");
    ASSERT_NE(held_at, std::string::npos) << held.out;
    const double held_us = std::strtod(held.out.c_str() + held_at + 5, nullptr);
    EXPECT_GE(in_us - woken_us, 0.5 * held_us) << cause;
}

namespace {

// The number of microseconds just before `marker` in a line ("... 40 us,
// held by"), or -1.
double us_before(const std::string &line, const std::string &marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos || at == 0) {
        return -1;
    }
    const std::size_t from = line.rfind(' ', at - 1);
    return from == std::string::npos ? -1 : std::atof(line.c_str() + from + 1);
}

// "NAME PID" from a case's output, as the PID ("" where absent).
std::string child_pid(const std::string &out, const std::string &name) {
    const std::size_t at = out.find("\n" + name + " ");
    return at == std::string::npos
               ? ""
               : trimmed(out.substr(at + name.size() + 2,
                                    out.find('\n', at + 1) - at - name.size() - 2));
}

// The task's longest span from an event whose body starts with `from` to
// its next one that starts with `to`, each ending with `tail`: where it
// began and how long it took, in us (length -1: none).
struct span {
    double at_us = -1;
    double us = -1;
};
span longest_span(const std::vector<event> &events, const std::string &task,
                  const std::string &from, const std::string &to, const std::string &tail) {
    span longest;
    double begun = -1;
    for (const event &e : events) {
        if (e.task != task || e.body.size() < tail.size() ||
            e.body.compare(e.body.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        if (e.body.rfind(from, 0) == 0 && begun < 0) {
            begun = e.at_us;
        } else if (e.body.rfind(to, 0) == 0 && begun >= 0) {
            if (e.at_us - begun > longest.us) {
                longest = span{begun, e.at_us - begun};
            }
            begun = -1;
        }
    }
    return longest;
}

// The guest's kernel is PREEMPT_RT, as its uname -v says.
bool rt_kernel() {
    return result_file("version").find(" PREEMPT_RT ") != std::string::npos;
}

} // namespace

// A kernel mutex held by a task of lower priority: the opener waits for
// the file position lock that holder took for a long read, while busy
// keeps holder from running. The cause names the lock's owner, the wait
// as the opener's lock events time it, and busy behind it; on PREEMPT_RT
// the opener's wait boosts holder to its own priority.
TEST(Vm, TheCauseNamesAContendedMutexsOwnerAndWhatHeldItUp) {
    const window_run locked = window_case("locked");
    ASSERT_TRUE(locked.opened);
    EXPECT_EQ(run_case("locked").status, 0) << run_case("locked").err;
    ASSERT_EQ(number(locked.report, "events", "kept, "), 0) << field(locked.report, "events");
    const std::string holder = child_pid(locked.out, "holder");
    const std::string busy = child_pid(locked.out, "busy");
    ASSERT_FALSE(holder.empty() || busy.empty()) << locked.out;
    const double waited_us = std::atof(child_pid(locked.out, "waited").c_str());
    ASSERT_GT(waited_us, 0) << locked.out;
    const std::string cause = field(locked.report, "cause");
    const std::string kind = rt_kernel() ? " waited for rt_mutex " : " waited for mutex ";
    EXPECT_EQ(cause.rfind(locked.task + " prio 89" + kind, 0), 0U) << cause;
    EXPECT_NE(cause.find(" us, held by holder-" + holder + " prio 120 (the lock's owner)"),
              std::string::npos)
        << cause;
    // The wait is the opener's contended one, from its first
    // contention_begin (a mutex spins first) to its contention_end, as the
    // report's own events show them, inside its read, and no longer than
    // the opener's clock. Not a share of the read: an emulated CPU held up
    // puts milliseconds of the read outside the wait (4.6 ms before one
    // read entered the kernel, on 7.2-rt-arm64).
    const span read =
        longest_span(locked.events, locked.task, "sys_enter: ", "sys_exit: ", " read");
    ASSERT_GT(read.us, 0) << "no read of the opener's in the report";
    const span wait =
        longest_span(locked.events, locked.task, "contention_begin: ", "contention_end: ", "");
    ASSERT_GT(wait.us, 0) << "no contended wait of the opener's in the report";
    const double held_us = us_before(cause, " us, held by");
    EXPECT_NEAR(held_us, wait.us, 2) << cause;
    EXPECT_GE(wait.at_us, read.at_us) << cause;
    EXPECT_LE(wait.at_us + wait.us, read.at_us + read.us) << cause;
    EXPECT_LE(held_us, waited_us + 1000) << cause;
    // busy spun until 40 ms after the opener's read began, by the guest's clock.
    EXPECT_NE(cause.find(" behind busy-" + busy + " prio 49"), std::string::npos) << cause;
    const double behind_us = us_before(cause, " us behind busy-");
    EXPECT_GE(behind_us, 20000) << cause;
    EXPECT_LE(behind_us, held_us) << cause;
    EXPECT_NE(cause.find(", released by holder-" + holder), std::string::npos) << cause;
    EXPECT_EQ(cause.find("boosted") != std::string::npos, rt_kernel()) << cause;
    if (rt_kernel()) {
        EXPECT_NE(cause.find(", boosted from prio 120 to 89"), std::string::npos) << cause;
    }
    const std::string locks = field(locked.report, "locks");
    EXPECT_NE(locks.find("; longest: " + cause.substr(cause.find(kind) + 12)), std::string::npos)
        << locks;
}

// A user-space priority-inheritance mutex held by another process: its
// futex has no owner field, so the owner is the task the opener's wait
// boosted to its own priority.
TEST(Vm, TheCauseNamesTheOwnerOfAPriorityInheritanceMutex) {
    const window_run pi = window_case("pi");
    ASSERT_TRUE(pi.opened);
    EXPECT_EQ(run_case("pi").status, 0) << run_case("pi").err;
    const std::string holder = child_pid(pi.out, "holder");
    ASSERT_FALSE(holder.empty()) << pi.out;
    const double waited_us = std::atof(child_pid(pi.out, "waited").c_str());
    ASSERT_GT(waited_us, 0) << pi.out;
    const std::string cause = field(pi.report, "cause");
    EXPECT_EQ(cause.rfind(pi.task + " prio 89 waited for PI futex at 0x", 0), 0U) << cause;
    EXPECT_NE(cause.find(" us, held by holder-" + holder +
                         " prio 120 (boosted by the waiter), boosted from prio 120 to 89"),
              std::string::npos)
        << cause;
    // The wait is the opener's futex system call, as the report's own
    // events time it, and no longer than the opener's clock.
    const span futex = longest_span(pi.events, pi.task, "sys_enter: ", "sys_exit: ", " futex");
    ASSERT_GT(futex.us, 0) << "no futex call of the opener's in the report";
    const double held_us = us_before(cause, " us, held by");
    EXPECT_NEAR(held_us, futex.us, 2) << cause;
    EXPECT_GE(futex.us, 0.5 * waited_us) << "the lock was not held up: " << cause;
    EXPECT_LE(held_us, waited_us + 1000) << cause;
    EXPECT_NE(cause.find(", released by holder-" + holder), std::string::npos) << cause;
    EXPECT_NE(field(pi.report, "locks").find("; longest: PI futex at 0x"), std::string::npos)
        << field(pi.report, "locks");
}
