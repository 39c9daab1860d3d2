// SPDX-License-Identifier: GPL-2.0
/*
 * The report's text, in the format of ftrace's trace file, so that tools
 * reading that read it too. A header: the tracer's name, ftrace's latency
 * block, "# key: value" lines (the window, the settings in force, what was
 * recorded and lost, the knob writes) and the column legend; then one line
 * per event, as ftrace prints them: task-pid, CPU, flags, seconds since
 * boot on ftrace's "local" clock, and the event.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/hrtimer.h>
#include <linux/kernel.h>
#include <linux/math64.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/utsname.h>

#include "compat.h"
#include "format.h"
#include "knobs.h"
#include "names.h"
#include "resched_mark.h"
#include "snapshot.h"

/* Emits one line: to the report file, or with m NULL to the kernel log. */
void format_line(struct seq_file *m, const char *fmt, ...)
{
	// Static rather than on the stack, so the log path needs no 512-byte frame. All callers that
	// pass a NULL m share this one buffer.
	static char crash_line[512];
	va_list args;

	va_start(args, fmt);
	// With a seq_file, the text and its newline go straight to the report. Otherwise the line is
	// formatted here first, because pr_emerg takes a finished string.
	if (m) {
		seq_vprintf(m, fmt, args);
		seq_putc(m, '\n');
	} else {
		// vsnprintf cuts the line to 511 characters plus the terminator; pr_emerg logs it at the
		// highest level.
		vsnprintf(crash_line, sizeof(crash_line), fmt, args);
		pr_emerg("%s\n", crash_line);
	}
	va_end(args);
}

// Formats nanoseconds as microseconds with three decimals. The sign is split off first, so the u64
// division and remainder see a positive number: -1500 prints "-1.500", 1234567 prints "1234.567".
static void print_us(char *buf, size_t n, s64 ns)
{
	u64 abs = ns < 0 ? -ns : ns;

	snprintf(buf, n, "%s%llu.%03llu", ns < 0 ? "-" : "",
		 abs / NSEC_PER_USEC, abs % NSEC_PER_USEC);
}

/* ftrace's latency block: the window's length, entries, CPU and task. */
static void print_latency_block(struct seq_file *m, const struct snapshot *s)
{
	const struct shown_window *w = &s->view.w;
	char model[32];

	// The longest form, "PREEMPT_{RT,(voluntary)}", is 24 characters, so it fits in model.
	vt_preempt_model(model, sizeof(model));
	format_line(m, "# vormek_tracer latency trace v1.1.5 on %s",
	    init_utsname()->release);
	format_line(m, "# --------------------------------------------------------------------");
	// The length is in whole microseconds, because div_u64 truncates: 2,345,678 ns prints "2345
	// us". Entries read kept over kept plus lost, and #P is the number of CPUs online when the
	// report is written.
	format_line(m, "# latency: %llu us, #%llu/%llu, CPU#%d | (M:%s VP:0, KP:0, SP:0 HP:0 #P:%u)",
	    div_u64(w->end_ns - w->start_ns, NSEC_PER_USEC), s->kept,
	    s->kept + s->lost, w->cpu, model, num_online_cpus());
	format_line(m, "#    -----------------");
	format_line(m, "#    | task: %.16s-%d (uid:%u nice:%d policy:%d rt_prio:%d)",
	    w->opener_comm, w->opener_pid, w->opener_uid, w->opener_nice,
	    w->opener_policy, w->opener_rt_prio);
	format_line(m, "#    -----------------");
	format_line(m, "#  => started at: " VT_MARKER_FUNCTION);
	// A window closed by its task's exit names do_exit as its end instead of the marker's system
	// call.
	format_line(m, "#  => ended at:   %s",
	    w->closed_by_exit ? "do_exit" : VT_MARKER_FUNCTION);
	format_line(m, "#");
}

/* The settings in force when the window opened, every knob in list order. */
static void print_settings(struct seq_file *m, const struct shown_window *w)
{
	char text[FORMAT_LINE_MAX];
	size_t n = 0;
	int k;

	// Keeps the line valid when KNOB_COUNT is 0.
	text[0] = '\0';
	// scnprintf returns what it wrote, so n stays below sizeof(text). Knobs past the buffer's end
	// are cut off, never written beyond it.
	for (k = 0; k < KNOB_COUNT; k++)
		n += scnprintf(text + n, sizeof(text) - n, "%s%s=%d",
			       k ? " " : "", knob_name(k), w->knobs[k]);
	format_line(m, "# settings: %s", text);
}

// Prints the tracer line, then the latency block, but only once a window has been kept (set >= 0).
// format_header calls format_header_rest right after this.
void format_header_start(struct seq_file *m, const struct snapshot *s)
{
	format_line(m, "# tracer: vormek_tracer");
	format_line(m, "#");
	if (s->view.set >= 0)
		print_latency_block(m, s);
}

void format_header(struct seq_file *m, const struct snapshot *s, bool legend)
{
	format_header_start(m, s);
	format_header_rest(m, s, legend);
}

void format_header_rest(struct seq_file *m, const struct snapshot *s,
			bool legend)
{
	const struct shown_window *w = &s->view.w;
	const struct shown_view *v = &s->view;
	char a[32], b[32];
	unsigned int i;

	format_line(m, "# kernel: %s, %u CPUs, %u events per CPU",
		    init_utsname()->release, num_possible_cpus(),
		    s->buffer_size);
	// A negative set means no window was kept, so the window's lines are skipped. The lines after
	// this block print in both cases.
	if (v->set < 0) {
		format_line(m, "# window: none (no window was opened)");
	} else {
		format_line(m, "# window: closed");
		format_line(m, "# opened_by: %s-%d on cpu %d", w->opener_comm,
			    w->opener_pid, w->cpu);
		format_line(m, "# closed_by: %s%s-%d",
			    w->closed_by_exit ? "exit of " : "",
			    w->closer_comm, w->closer_pid);
		// a and b are reused for each value, formatted just before it is printed.
		print_us(a, sizeof(a), w->start_ns);
		print_us(b, sizeof(b), w->end_ns);
		format_line(m, "# start_us: %s", a);
		format_line(m, "# end_us: %s", b);
		print_us(a, sizeof(a), w->end_ns - w->start_ns);
		format_line(m, "# length_us: %s", a);
		print_settings(m, w);
		// Interrupt events total the entries and exits of hard interrupts, softirqs and vectors.
		// Timer events total starts and expiries. Lock events include sched_pi_setprio.
		format_line(m, "# recorded: %llu functions, %llu switches, %llu syscalls, %llu wakeups, %llu wakeup latencies, %llu syscall exits, %llu interrupt events, %llu timer events, %llu lock events",
			    s->kinds[EV_FUNCTION], s->kinds[EV_SWITCH],
			    s->kinds[EV_SYSCALL], s->kinds[EV_WAKEUP],
			    s->kinds[EV_WAKEUP_RUN], s->kinds[EV_SYS_EXIT],
			    s->kinds[EV_IRQ_ENTRY] + s->kinds[EV_IRQ_EXIT] +
			    s->kinds[EV_SOFTIRQ_ENTRY] +
			    s->kinds[EV_SOFTIRQ_EXIT] +
			    s->kinds[EV_VECTOR_ENTRY] + s->kinds[EV_VECTOR_EXIT],
			    s->kinds[EV_TIMER_START] + s->kinds[EV_TIMER_EXPIRE],
			    s->kinds[EV_LOCK_WAIT] + s->kinds[EV_LOCK_DONE] +
			    s->kinds[EV_PI_SETPRIO]);
		// The note on losses follows the freerunning knob as it was when the window opened: 1
		// overwrote the oldest events, and any other value stopped recording.
		format_line(m, "# events: %llu kept, %llu lost%s", s->kept,
			    s->lost, !s->lost ? "" :
			    w->knobs[K_TRACE_FREERUNNING] == 1 ?
			    " (buffer full: the oldest were overwritten)" :
			    " (buffer full: recording stopped)");
	}
	if (v->open_now)
		format_line(m, "# now: a newer window is open");
	// The total printed first is the sum of the three reasons that follow.
	if (v->dropped_not_longer || v->dropped_short || v->dropped_hooks)
		format_line(m, "# dropped_windows: %lu (%lu not longer than preempt_max_latency, %lu shorter than preempt_thresh, %lu open while the hooks changed)",
			    v->dropped_not_longer + v->dropped_short +
			    v->dropped_hooks, v->dropped_not_longer,
			    v->dropped_short, v->dropped_hooks);
	if (v->missed_starts)
		format_line(m, "# missed_starts: %lu (no slot to put the hooks back)",
			    v->missed_starts);
	format_line(m, "# hooks: functions=%d events=%d wakeups=%d parked=%d",
		    s->hooks.functions, s->hooks.events, s->hooks.wakeups,
		    s->hooks.parked);
	if (s->hooks.functions_error)
		format_line(m, "# function_hook: failed (%d), no function entries",
			    s->hooks.functions_error);
	format_line(m, "# writes: %u logged, %u lost", s->log.count,
		    s->log.lost);
	/* At a crash the kernel log has room for the events only. */
	for (i = 0; m && i < s->log.count; i++) {
		const struct knob_write *kw = &s->log.entry[i];

		print_us(a, sizeof(a), kw->time_ns);
		// Writes are numbered from 1, in the order the log holds them.
		format_line(m, "# write %u: %s=%d by %s-%d at_us %s", i + 1,
			    knob_name(kw->knob), kw->value, kw->comm, kw->pid,
			    a);
	}
	// The column legend is printed only when a window's events follow; otherwise a lone "#" ends
	// the header.
	if (legend && v->set >= 0)
		format_legend(m);
	else if (legend)
		format_line(m, "#");
}

/* ftrace's legend for its flags column. */
void format_legend(struct seq_file *m)
{
	// The columns match the five characters that print_flags builds.
	format_line(m, "#");
	format_line(m, "#                                _-----=> irqs-off/BH-disabled");
	format_line(m, "#                               / _----=> need-resched");
	format_line(m, "#                              | / _---=> hardirq/softirq");
	format_line(m, "#                              || / _--=> preempt-depth");
	format_line(m, "#                              ||| / _-=> migrate-disable");
	format_line(m, "#                              |||| /     delay");
	format_line(m, "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION");
	format_line(m, "#              | |         |   |||||     |         |");
}

/*
 * ftrace's flags column: irqs-off, need-resched (with lazy preemption's
 * letters, as 6.13's trace_print_lat_fmt() prints them), hardirq/softirq,
 * preempt depth and migrate-disable depth. 6.1's PREEMPT_RT lazy flag takes
 * 6.13's letters too (its ftrace gives it a column of its own).
 */
static void print_flags(char *f, const struct event *e)
{
	u32 pc = e->ctx;
	bool off = e->flags & EVF_IRQS_OFF, bh = e->flags & EVF_BH_OFF;
	bool nmi = pc & NMI_MASK, hard = pc & HARDIRQ_MASK;
	bool soft = e->flags & EVF_SOFTIRQ;

	// 'D' means both irqs and bottom halves are off, 'd' irqs only, 'b' bottom halves only.
	f[0] = off && bh ? 'D' : off ? 'd' : bh ? 'b' : '.';
	// The need-resched letter comes from resched_mark, built from the task's flag, its lazy flag
	// and the preempt-count bit.
	f[1] = resched_mark(e->flags & EVF_NEED_RESCHED,
			    e->flags & EVF_NEED_RESCHED_LAZY,
			    e->flags & EVF_PREEMPT_RESCHED);
	// An NMI inside a hardirq shows 'Z' and a plain NMI 'z'. A hardirq while serving a softirq
	// shows 'H'.
	f[2] = nmi && hard ? 'Z' : nmi ? 'z' : hard && soft ? 'H' :
	       hard ? 'h' : soft ? 's' : '.';
	// Only the count's low byte is the preempt depth, and it is capped at 15 so it fits one hex
	// digit: 0x13 (19) shows 'f', 0x10003 shows '3', and 0 shows '.'.
	pc = min_t(u32, pc & 0xff, 0xf);
	f[3] = pc ? hex_asc[pc] : '.';
	// A nonzero depth prints as its low hex digit.
	f[4] = e->migrate ? hex_asc[e->migrate & 0xf] : '.';
	f[5] = '\0';
}

/*
 * The state that left the CPU, as the sched_switch event prints it: the
 * letters of its state bits joined by "|", "R" for none, "+" if preempted.
 */
static void state_name(char *buf, unsigned int state)
{
	// The letters are indexed by state bit: bit 0 is 'S', bit 1 'D', and so on.
	static const char letters[] = "SDTtXZPI";
	// The bit TASK_REPORT_MAX marks preemption and is left out of bits. It is printed as the '+'
	// suffix instead.
	unsigned int bits = state & (TASK_REPORT_MAX - 1);
	size_t n = 0;
	int i;

	// No bit set means the task was still runnable: 0 gives "R", 0x3 gives "S|D", and 0 with the
	// preempt bit gives "R+". The longest result, 17 bytes with the terminator, fits the caller's
	// st[24].
	if (!bits)
		buf[n++] = 'R';
	for (i = 0; i < 8; i++) {
		if (!(bits & (1U << i)))
			continue;
		if (n)
			buf[n++] = '|';
		buf[n++] = letters[i];
	}
	if (state & TASK_REPORT_MAX)
		buf[n++] = '+';
	buf[n] = '\0';
}

/* An hrtimer mode as ftrace's timer events decode it ("REL|PINNED|SOFT"). */
static void timer_mode(char *buf, size_t n, u8 mode)
{
	// The mode is ABS unless the REL bit is set, and each other set flag appends its name. The
	// longest text, "REL|PINNED|SOFT|HARD", fits in st.
	snprintf(buf, n, "%s%s%s%s", mode & HRTIMER_MODE_REL ? "REL" : "ABS",
		 mode & HRTIMER_MODE_PINNED ? "|PINNED" : "",
		 mode & HRTIMER_MODE_SOFT ? "|SOFT" : "",
		 mode & HRTIMER_MODE_HARD ? "|HARD" : "");
}

/* contention_begin's flags as ftrace prints them ("SPIN|READ"). */
static void lock_flags(char *buf, size_t n, unsigned int flags)
{
	// The names are indexed by bit, from 0: flags 0x3 prints "SPIN|READ". Bits past the sixth are
	// not printed, and all six names together fit in lf.
	static const char *const names[] = { "SPIN", "READ", "WRITE", "RT",
					     "PERCPU", "MUTEX" };
	size_t i, at = 0;

	buf[0] = '\0';
	for (i = 0; i < ARRAY_SIZE(names); i++)
		if (flags & (1U << i))
			at += scnprintf(buf + at, n - at, "%s%s", at ? "|" : "",
					names[i]);
}

void format_body(const struct snapshot *snap, const struct event *e,
		 char *s)
{
	// verbose comes from the window's settings at open. For functions it adds the symbol offset
	// and the raw addresses, and format_ftrace_line appends the raw preempt count.
	bool verbose = snap->view.w.knobs[K_TRACE_VERBOSE] == 1;
	// Precondition: s has room for FORMAT_LINE_MAX bytes, and every case writes at most that much.
	size_t n = FORMAT_LINE_MAX;
	const unsigned long *a;
	const char *name;
	char st[24], lf[40];

	switch (e->kind) {
	case EV_FUNCTION:
		if (verbose)
			snprintf(s, n, "%pS [%px] <-%pS [%px]",
				 (void *)e->fn.ip, (void *)e->fn.ip,
				 (void *)e->fn.parent_ip,
				 (void *)e->fn.parent_ip);
		else
			snprintf(s, n, "%ps <-%ps", (void *)e->fn.ip,
				 (void *)e->fn.parent_ip);
		break;
	case EV_SWITCH:
		state_name(st, e->sw.state);
		snprintf(s, n, "sched_switch: prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s ==> next_comm=%s next_pid=%d next_prio=%d",
			 e->comm, e->pid, e->sw.prev_prio, st, e->sw.next_comm,
			 e->sw.next_pid, e->sw.next_prio);
		break;
	case EV_SYSCALL:
		/* raw_syscalls' sys_enter, then the call's name. */
		a = e->sys.args;
		snprintf(s, n, "sys_enter: NR %ld (%lx, %lx, %lx, %lx, %lx, %lx) %s",
			 e->sys.nr, a[0], a[1], a[2], a[3], a[4], a[5],
			 names_syscall(e));
		break;
	case EV_SYS_EXIT:
		// The result is cast to long so that error returns print negative.
		snprintf(s, n, "sys_exit: NR %ld = %ld %s", e->sys.nr,
			 (long)e->sys.args[0], names_syscall(e));
		break;
	case EV_WAKEUP:
		snprintf(s, n, "sched_waking: comm=%s pid=%d prio=%d target_cpu=%03d",
			 e->wake.comm, e->wake.pid, e->wake.prio, e->wake.cpu);
		break;
	case EV_WAKEUP_RUN:
		// The delay prints as microseconds with three decimals: 12345 ns gives 12.345.
		snprintf(s, n, "wakeup_latency: comm=%s pid=%d prio=%d latency_us=%llu.%03llu",
			 e->comm, e->pid, e->run.prio,
			 e->run.delay_ns / NSEC_PER_USEC,
			 e->run.delay_ns % NSEC_PER_USEC);
		break;
	case EV_IRQ_ENTRY:
		// The precision bounds the print to 31 characters even when name has no terminator.
		snprintf(s, n, "irq_handler_entry: irq=%d name=%.*s", e->irq.nr,
			 (int)sizeof(e->irq.name) - 1, e->irq.name);
		break;
	case EV_IRQ_EXIT:
		snprintf(s, n, "irq_handler_exit: irq=%d ret=%s", e->irq.nr,
			 e->irq.ret ? "handled" : "unhandled");
		break;
	case EV_SOFTIRQ_ENTRY:
	case EV_SOFTIRQ_EXIT:
		name = names_softirq(e->irq.nr);
		snprintf(s, n, "softirq_%s: vec=%d [action=%s]",
			 e->kind == EV_SOFTIRQ_ENTRY ? "entry" : "exit",
			 e->irq.nr, name ? name : "unknown");
		break;
	case EV_VECTOR_ENTRY:
	case EV_VECTOR_EXIT:
		// A vector event keeps its enum vt_vector in ret and its vector number in nr. An unnamed
		// vector prints as "vector_entry" or "vector_exit".
		name = names_vector(e->irq.ret);
		snprintf(s, n, "%s_%s: vector=%d", name ? name : "vector",
			 e->kind == EV_VECTOR_ENTRY ? "entry" : "exit",
			 e->irq.nr);
		break;
	case EV_TIMER_START:
		timer_mode(st, sizeof(st), e->timer.mode);
		snprintf(s, n, "hrtimer_start: hrtimer=%p function=%ps expires=%lld softexpires=%lld mode=%s",
			 (void *)e->timer.timer, (void *)e->timer.function,
			 e->timer.expires, e->timer.softexpires, st);
		break;
	case EV_TIMER_EXPIRE:
		snprintf(s, n, "hrtimer_expire_entry: hrtimer=%p function=%ps now=%lld",
			 (void *)e->timer.timer, (void *)e->timer.function,
			 e->timer.now);
		break;
	case EV_LOCK_WAIT:
		lock_flags(lf, sizeof(lf), e->lock.flags);
		// owner 0 means no owner was known at the wait's start, and then the owner fields are left
		// out.
		if (e->lock.owner)
			snprintf(s, n, "contention_begin: %p (flags=%s) owner=%.*s-%d owner_prio=%d",
				 (void *)e->lock.lock, lf, TASK_COMM_LEN,
				 e->lock.owner_comm, e->lock.owner,
				 e->lock.owner_prio);
		else
			snprintf(s, n, "contention_begin: %p (flags=%s)",
				 (void *)e->lock.lock, lf);
		break;
	case EV_LOCK_DONE:
		snprintf(s, n, "contention_end: %p (ret=%d)",
			 (void *)e->lock.lock, e->lock.ret);
		break;
	case EV_PI_SETPRIO:
		snprintf(s, n, "sched_pi_setprio: comm=%s pid=%d oldprio=%d newprio=%d",
			 e->pi.comm, e->pi.pid, e->pi.oldprio, e->pi.newprio);
		break;
	default:
		snprintf(s, n, "unknown event %u", e->kind);
	}
}

void format_ftrace_line(struct seq_file *m, const struct snapshot *snap,
			const struct event *e, const char *comm, pid_t pid,
			const char *body)
{
	char flags[8], raw[24] = "";
	u64 sec;
	u32 ns;

	// The timestamp is the window's start plus the event's offset, split into seconds and leftover
	// nanoseconds and printed to the microsecond. For example, a start of 5,000,000,000 and an
	// offset of 1,234,567 print 5.001234.
	sec = div_u64_rem(snap->view.w.start_ns + e->offset_ns, NSEC_PER_SEC, &ns);
	print_flags(flags, e);
	/* Verbose: the raw preempt count. */
	if (snap->view.w.knobs[K_TRACE_VERBOSE] == 1)
		snprintf(raw, sizeof(raw), " ctx=%08x", e->ctx);
	// These are ftrace's widths: task name right-aligned in 16, pid left-aligned in 7, CPU in
	// three digits. The CPU is the snapshot's, not a field of the event.
	format_line(m, "%16s-%-7d [%03d] %s %5llu.%06u: %s%s", comm, pid,
		    snap->cpu, flags, sec, ns / 1000U, body, raw);
}

void format_event(struct seq_file *m, const struct snapshot *snap,
		  const struct event *e, char *line)
{
	// line is the caller's buffer of FORMAT_LINE_MAX bytes. It holds the body, then the full line
	// is printed under the event's own task name and pid.
	format_body(snap, e, line);
	format_ftrace_line(m, snap, e, e->comm, e->pid, line);
}
