// SPDX-License-Identifier: GPL-2.0
/*
 * Where the kept window's time went: each event of the report's walk
 * turned into analysis.c's input, and the figures it gives printed, a
 * line each. What the figures mean is analysis.c's.
 */
#include <linux/cpumask.h>
#include <uapi/linux/futex.h>
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/math64.h>
#include <linux/mm.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <trace/events/lock.h>

#include "analysis.h"
#include "format.h"
#include "knobs.h"
#include "names.h"
#include "summary.h"

struct summary {
	char opener[TASK_COMM_LEN];
	u64 lost;
	unsigned int open_calls;
	unsigned long long untracked;
	bool wakeups_recorded, no_calls;
	// Scratch space for handler names. Each hardirq, vector or softirq entry overwrites it, and
	// that event's input points at it.
	char handler[AN_NAME];	/* the name of the handler being fed */
	/* The last timer function looked up, and whether it wakes a sleeper. */
	unsigned long timer_function;
	// timer_function and timer_sleeper start zeroed. A first timer event whose function is 0
	// therefore gets the cached false without any symbol lookup.
	bool timer_sleeper;
	char sym[KSYM_SYMBOL_LEN];
	struct an_state an;
	// One an_cpu per possible CPU id, sized by struct_size in summary_alloc and handed to an_begin
	// along with the count.
	struct an_cpu cpu[];
};

// Allocates with kvzalloc because the trailing per-CPU array grows with nr_cpu_ids, and returns
// NULL on failure. It copies the opener's name and the lost count now because summary_show is
// handed only this struct. Wakeups count as recorded only when the wakeup_timing knob was exactly
// 1 for the window, and the analysis is started with the window's length, end_ns minus start_ns.
struct summary *summary_alloc(const struct snapshot *s)
{
	const struct shown_window *w = &s->view.w;
	struct summary *sum;

	sum = kvzalloc(struct_size(sum, cpu, nr_cpu_ids), GFP_KERNEL);
	if (!sum)
		return NULL;
	memcpy(sum->opener, w->opener_comm, TASK_COMM_LEN);
	sum->lost = s->lost;
	sum->wakeups_recorded = w->knobs[K_WAKEUP_TIMING] == 1;
	an_begin(&sum->an, sum->cpu, nr_cpu_ids, w->opener_pid,
		 w->end_ns - w->start_ns, sum->wakeups_recorded);
	return sum;
}

// A state with no TASK_REPORT bits means the task was switched out still runnable, i.e. preempted.
// TASK_INTERRUPTIBLE is tested before TASK_UNINTERRUPTIBLE, so a killable sleep (TASK_WAKEKILL
// plus TASK_UNINTERRUPTIBLE) counts as D. A stopped or traced state falls through to other.
static u8 how_switched_out(unsigned int state)
{
	if (!(state & TASK_REPORT))
		return AN_RUNNABLE;
	if (state & TASK_INTERRUPTIBLE)
		return AN_SLEEP_S;
	if (state & TASK_UNINTERRUPTIBLE)
		return AN_SLEEP_D;
	return AN_SLEEP_OTHER;
}

// Hardirq and NMI bits take precedence over softirq. SOFTIRQ_OFFSET tests only the serving-softirq
// bit, so a task that merely disabled bottom halves still counts as task context.
static u8 context_of(const struct event *e)
{
	if (e->ctx & (HARDIRQ_MASK | NMI_MASK))
		return AN_IN_HARDIRQ;
	if (e->ctx & SOFTIRQ_OFFSET)
		return AN_IN_SOFTIRQ;
	return AN_IN_TASK;
}

/* Whether an hrtimer's function is the one that wakes a sleeping task. */
static bool wakes_sleeper(struct summary *sum, unsigned long function)
{
	// Caches the answer for the last function seen. A symbol lookup and name compare run only when
	// the function changes, so a run of timers with the same callback costs one lookup.
	if (function != sum->timer_function) {
		sprint_symbol_no_offset(sum->sym, function);
		sum->timer_function = function;
		sum->timer_sleeper = !strcmp(sum->sym, "hrtimer_wakeup");
	}
	return sum->timer_sleeper;
}

/* A contended lock's kind, from contention_begin's flags. */
static u8 lock_type(unsigned int flags)
{
	// Read or write flags without spin or per-CPU flags mean an rwsem. A spinning rwlock such as
	// LCB_F_SPIN|LCB_F_READ falls through to spinlock. LCB_F_RT is tested before LCB_F_MUTEX, so a
	// lock flagged with both is reported as rt_mutex.
	if ((flags & (LCB_F_READ | LCB_F_WRITE)) &&
	    !(flags & (LCB_F_SPIN | LCB_F_PERCPU)))
		return AN_LOCK_RWSEM;
	if (flags & LCB_F_RT)
		return AN_LOCK_RT;
	if (flags & LCB_F_MUTEX)
		return AN_LOCK_MUTEX;
	if (flags & LCB_F_SPIN)
		return AN_LOCK_SPIN;
	return AN_LOCK_OTHER;
}

/* The futex of a FUTEX_LOCK_PI call, which waits without lock events. */
static unsigned long futex_pi(const struct event *e, const char *name)
{
	// FUTEX_CMD_MASK strips FUTEX_PRIVATE_FLAG and FUTEX_CLOCK_REALTIME from the op, so a private
	// FUTEX_LOCK_PI still matches. The result is the user address in args[0], or 0 for any other
	// syscall or op.
	unsigned long op = e->sys.args[1] & FUTEX_CMD_MASK;

	if (strcmp(name, "futex") && strcmp(name, "futex_time64"))
		return 0;
	return op == FUTEX_LOCK_PI || op == FUTEX_LOCK_PI2 ? e->sys.args[0] : 0;
}

/* The event as the analysis takes it; a handler's name into handler. */
static void to_input(struct summary *sum, const struct event *e, int cpu,
		     struct an_input *in, char *handler)
{
	*in = (struct an_input){
		.time = e->offset_ns,
		.cpu = cpu,
		.origin = e->kind,
		.context = context_of(e),
		.irqs_off = !!(e->flags & EVF_IRQS_OFF),
		.preempt_off = !!(e->ctx & PREEMPT_MASK),
		.pid = e->pid,
		.tgid = e->tgid,
		.comm = e->comm,
	};
	// The fields common to every kind are set above; each case adds its kind's fields. Kinds with
	// no case become AN_OTHER.
	switch (e->kind) {
	case EV_FUNCTION:
		in->kind = AN_FUNCTION;
		in->ip = e->fn.ip;
		break;
	case EV_SWITCH:
		in->kind = AN_SWITCH;
		in->sw.next_pid = e->sw.next_pid;
		in->sw.next_prio = e->sw.next_prio;
		in->sw.prev_prio = e->sw.prev_prio;
		in->sw.next_comm = e->sw.next_comm;
		in->sw.prev = how_switched_out(e->sw.state);
		break;
	case EV_WAKEUP:
		in->kind = AN_WAKEUP;
		in->wake.pid = e->wake.pid;
		in->wake.cpu = e->wake.cpu;
		break;
	case EV_SYSCALL:
	case EV_SYS_EXIT:
		in->kind = e->kind == EV_SYSCALL ? AN_SYSCALL : AN_SYS_EXIT;
		in->sys.nr = e->sys.nr;
		// The syscall's name is resolved here and used for the futex check. That check is made
		// only on entry, where the call's arguments are recorded.
		in->sys.name = names_syscall(e);
		if (e->kind == EV_SYSCALL)
			in->sys.futex_pi = futex_pi(e, in->sys.name);
		break;
	case EV_LOCK_WAIT:
	case EV_LOCK_DONE:
		in->kind = e->kind == EV_LOCK_WAIT ? AN_LOCK_WAIT : AN_LOCK_DONE;
		in->lock.id = e->lock.lock;
		in->lock.type = lock_type(e->lock.flags);
		in->lock.owner = e->lock.owner;
		in->lock.owner_prio = e->lock.owner_prio;
		in->lock.owner_comm = e->lock.owner_comm;
		break;
	case EV_PI_SETPRIO:
		in->kind = AN_BOOST;
		in->boost.pid = e->pi.pid;
		in->boost.from = e->pi.oldprio;
		in->boost.to = e->pi.newprio;
		in->boost.comm = e->pi.comm;
		break;
	case EV_IRQ_ENTRY:
	case EV_VECTOR_ENTRY:
	case EV_SOFTIRQ_ENTRY:
		// Vector entries are fed as hardirq entries, just as their exits become AN_HARDIRQ_EXIT
		// below.
		in->kind = e->kind == EV_SOFTIRQ_ENTRY ? AN_SOFTIRQ_ENTRY :
			   AN_HARDIRQ_ENTRY;
		names_handler(e, handler, AN_NAME);
		in->handler = handler;
		break;
	case EV_IRQ_EXIT:
	case EV_VECTOR_EXIT:
		in->kind = AN_HARDIRQ_EXIT;
		break;
	case EV_SOFTIRQ_EXIT:
		in->kind = AN_SOFTIRQ_EXIT;
		break;
	case EV_TIMER_START:
	case EV_TIMER_EXPIRE:
		in->kind = e->kind == EV_TIMER_START ? AN_TIMER_START :
			   AN_TIMER_EXPIRE;
		in->timer.id = e->timer.timer;
		in->timer.expires = e->timer.expires;
		in->timer.now = e->timer.now;
		// Looked up for every timer event, start and expire alike, through the cache in
		// wakes_sleeper.
		in->timer.sleeper = wakes_sleeper(sum, e->timer.function);
		break;
	default:
		/* A wakeup's latency, recorded in the woken task's name. */
		in->kind = AN_OTHER;
	}
}

// Called once per event in the report's merged, time-ordered walk. closed is graph_feed's result
// for this event, or CG_NONE when there is no graph. calls is NULL when the graph could not be
// allocated, and the call figures are then skipped.
void summary_feed(struct summary *sum, const struct event *e, int cpu,
		  const struct cg_call *calls, unsigned int closed)
{
	struct an_input in;

	to_input(sum, e, cpu, &in, sum->handler);
	an_feed(&sum->an, &in);
	if (calls)
		an_feed_calls(&sum->an, calls, closed);
}

// Runs once after the walk. open is graph_end's result, the calls closed by the window's end.
// no_calls is kept so the longest_calls line can say why it is empty. an_end comes last, after the
// final calls are fed.
void summary_end(struct summary *sum, const struct cg_call *calls,
		 unsigned int open, unsigned int open_calls,
		 unsigned long long untracked)
{
	sum->no_calls = !calls;
	if (calls)
		an_feed_calls(&sum->an, calls, open);
	sum->open_calls = open_calls;
	sum->untracked = untracked;
	an_end(&sum->an);
}

// Pairs with kvzalloc. kvfree ignores NULL, so the report's error and release paths call this
// without checking.
void summary_free(struct summary *sum)
{
	kvfree(sum);
}

// Guarantees that the report's mark array holds every stretch the analysis can return, and that
// TASK_COMM_LEN bytes can be copied between the two name fields.
static_assert(AN_SPANS <= SUMMARY_MARKS && AN_COMM == TASK_COMM_LEN,
	      "a mark per stretch, with the task's name");

// Turns the cause's stretches into latency_slices marks, indexing what[] by the stretch kind. A
// name reads like "cause: waited to run behind foo-42". The count returned is at most AN_SPANS,
// which the assert above bounds by SUMMARY_MARKS.
unsigned int summary_marks(const struct summary *sum,
			   struct summary_mark *marks)
{
	static const char *const what[] = {
		[AN_SPAN_WAITED] = "waited to run behind",
		[AN_SPAN_HELD_UP] = "ran while it held up",
		[AN_SPAN_WOKEN_LATE] = "woken late by",
		[AN_SPAN_LOCK_WAIT] = "waited for a lock held by",
		[AN_SPAN_LOCK_HELD] = "held a lock wanted by",
	};
	struct an_span span[AN_SPANS];
	unsigned int i, n = an_cause_spans(&sum->an, span);

	for (i = 0; i < n; i++) {
		marks[i].from = span[i].from;
		marks[i].to = span[i].to;
		marks[i].pid = span[i].task.pid;
		marks[i].tgid = span[i].tgid;
		memcpy(marks[i].comm, span[i].task.comm, TASK_COMM_LEN);
		scnprintf(marks[i].name, sizeof(marks[i].name),
			  "cause: %s %s-%d", what[span[i].kind],
			  span[i].other.comm, span[i].other.pid);
	}
	return n;
}

/* "N us (P.P%)": a time and its share of the threads' time. */
static const char *share(char *b, size_t n, u64 ns, u64 total)
{
	// The share is worked out in tenths of a percent and truncated. For ns 1234567 and total
	// 10000000, permille is 123 and the text is "1234 us (12.3%)". A zero total gives 0.0%.
	u64 permille = total ? div64_u64(ns * 1000, total) : 0;

	scnprintf(b, n, "%llu us (%llu.%llu%%)", div_u64(ns, NSEC_PER_USEC),
		  div_u64(permille, 10), permille % 10);
	return b;
}

/* The top entries of a tally, by time. */
static void show_top(struct seq_file *m, const char *key,
		     const struct an_list *l, u64 total, bool tasks)
{
	char line[FORMAT_LINE_MAX], b[40];
	const struct an_tally *t;
	size_t n = 0;
	int k;

	line[0] = '\0';
	// an_top returns NULL past the last entry. Entries with a pid are printed as tasks when tasks
	// is set; the others print as a name and a count. scnprintf returns what it wrote, so n stays
	// inside line and a long list is cut short.
	for (k = 0; (t = an_top(l, k)); k++) {
		if (tasks && t->pid >= 0)
			n += scnprintf(line + n, sizeof(line) - n,
				       "%s%s-%d prio %d %s", k ? ", " : "",
				       t->name, t->pid, t->prio,
				       share(b, sizeof(b), t->ns, total));
		else
			n += scnprintf(line + n, sizeof(line) - n,
				       "%s%s %ux %s", k ? ", " : "",
				       t->name, t->count,
				       share(b, sizeof(b), t->ns, total));
	}
	format_line(m, "# %s: %s", key, n ? line : "none");
}

static void show_off(struct seq_file *m, const char *key,
		     const struct an_longest *off, u64 total)
{
	char b[40];

	// A zero length means no such stretch was seen. Otherwise it is attributed to the code address
	// when one was recorded, else to the kind of event that began it.
	if (!off->ns) {
		format_line(m, "# %s: none seen", key);
		return;
	}
	if (off->ip)
		format_line(m, "# %s: longest %s on cpu %d, from %ps", key,
			    share(b, sizeof(b), off->ns, total), off->cpu,
			    (void *)off->ip);
	else
		format_line(m, "# %s: longest %s on cpu %d, from a %s event",
			    key, share(b, sizeof(b), off->ns, total), off->cpu,
			    names_kind(off->origin));
}

static const char *const lock_types[] = {
	[AN_LOCK_MUTEX] = "mutex",
	[AN_LOCK_RT] = "rt_mutex",
	[AN_LOCK_RWSEM] = "rwsem",
	[AN_LOCK_SPIN] = "spinlock",
	[AN_LOCK_FUTEX_PI] = "PI futex",
	[AN_LOCK_OTHER] = "lock",
};

static const char *const owners_found[] = {
	[AN_OWNER_FIELD] = "the lock's owner",
	[AN_OWNER_BOOST] = "boosted by the waiter",
	[AN_OWNER_RELEASE] = "woke the waiter",
};

/*
 * A lock wait: "mutex <symbol> 40 us held by owner-9 prio 120 (how it was
 * found), boosted from prio 120 to 49, woken by owner-9", with what ran
 * while the owner waited to run.
 */
static size_t show_lock_wait(char *b, size_t n, const struct an_lock_wait *l)
{
	size_t at;

	// A PI futex's id is a user address and is printed as hex; other locks are kernel addresses
	// printed as symbols.
	if (l->type == AN_LOCK_FUTEX_PI)
		at = scnprintf(b, n, "PI futex at %#lx %llu us", l->id,
			       div_u64(l->ns, NSEC_PER_USEC));
	else
		at = scnprintf(b, n, "%s %ps %llu us", lock_types[l->type],
			       (void *)l->id, div_u64(l->ns, NSEC_PER_USEC));
	// Each clause is appended only when the analysis found it: an owner, a boost (boost_to of 0 or
	// more), the owner's wait to run, and a releaser with a positive pid.
	if (l->found != AN_OWNER_NONE)
		at += scnprintf(b + at, n - at, ", held by %s-%d prio %d (%s)",
				l->owner.comm, l->owner.pid, l->owner.prio,
				owners_found[l->found]);
	if (l->boost_to >= 0)
		at += scnprintf(b + at, n - at, ", boosted from prio %d to %d",
				l->boost_from, l->boost_to);
	if (l->owner_blocked)
		at += scnprintf(b + at, n - at,
				", the owner waiting to run %llu us behind %s-%d prio %d",
				div_u64(l->owner_blocked, NSEC_PER_USEC),
				l->owner_blocker.comm, l->owner_blocker.pid,
				l->owner_blocker.prio);
	if (l->releaser.pid > 0)
		at += scnprintf(b + at, n - at, ", released by %s-%d",
				l->releaser.comm, l->releaser.pid);
	return at;
}

/* The task that held the threads up most, and through which wakers. */
static noinline_for_stack void show_cause(struct seq_file *m,
					   const struct an_cause *c)
{
	char line[FORMAT_LINE_MAX];
	size_t n;
	unsigned int k;

	if (!c->ns) {
		format_line(m, "# cause: none found beyond the split");
		return;
	}
	if (c->by_lock) {
		n = scnprintf(line, sizeof(line), "%s-%d prio %d waited for ",
			      c->lock.thread.comm, c->lock.thread.pid,
			      c->lock.thread.prio);
		show_lock_wait(line + n, sizeof(line) - n, &c->lock);
		format_line(m, "# cause: %s", line);
		return;
	}
	// A negative late means the sleep was not ended by a timer, so no prefix is printed.
	// chain[steps] is the task that waited. The loop then names each waker down to chain[0]; with
	// steps 2 it prints chain[1] and then chain[0].
	n = c->late < 0 ? 0 :
	    scnprintf(line, sizeof(line), "woken %llu us after its timer was due: ",
		      div_u64((u64)c->late, NSEC_PER_USEC));
	n += scnprintf(line + n, sizeof(line) - n,
		      "%s-%d prio %d ran %llu us while %s-%d prio %d waited to run",
		      c->blocker.comm, c->blocker.pid, c->blocker.prio,
		      div_u64(c->ns, NSEC_PER_USEC), c->chain[c->steps].comm,
		      c->chain[c->steps].pid, c->chain[c->steps].prio);
	for (k = c->steps; k-- > 0;)
		n += scnprintf(line + n, sizeof(line) - n,
			       ", which then woke %s-%d", c->chain[k].comm,
			       c->chain[k].pid);
	format_line(m, "# cause: %s", line);
}

/* The sleeps that a timer ended, the latest to run first. */
static noinline_for_stack void show_timer_sleeps(struct seq_file *m,
						 const struct an_summary *sum)
{
	char line[FORMAT_LINE_MAX];
	size_t n = 0;
	int i;

	line[0] = '\0';
	// The list ends at the first entry with pid 0. Its first separator is "; " so that it follows
	// the count on the same line.
	for (i = 0; i < AN_TOP && sum->late[i].pid; i++)
		n += scnprintf(line + n, sizeof(line) - n,
			       "%spid %d due at %llu us: woken %llu us late, running %llu us late",
			       i ? ", " : "; ", sum->late[i].pid,
			       div_u64(sum->late[i].due, NSEC_PER_USEC),
			       div_u64(sum->late[i].woken, NSEC_PER_USEC),
			       div_u64(sum->late[i].running, NSEC_PER_USEC));
	format_line(m, "# timer_sleeps: %u ended by their timer%s",
		    sum->timer_sleeps, line);
}

/* The threads' lock waits, and the longest. */
static noinline_for_stack void show_locks(struct seq_file *m,
					  const struct an_summary *sum,
					  u64 total)
{
	char line[FORMAT_LINE_MAX], b[40];

	if (!sum->lock_waits) {
		format_line(m, "# locks: none contended");
		return;
	}
	show_lock_wait(line, sizeof(line), &sum->lock);
	format_line(m, "# locks: %u contended wait%s %s; longest: %s",
		    sum->lock_waits, sum->lock_waits == 1 ? "" : "s",
		    share(b, sizeof(b), sum->lock_ns, total), line);
}

static const char *const context_names[] = {
	[AN_IN_TASK] = "task",
	[AN_IN_SOFTIRQ] = "softirq",
	[AN_IN_HARDIRQ] = "hardirq",
};

void summary_show(struct seq_file *m, const struct summary *s)
{
	const struct an_summary *sum = an_figures(&s->an);
	// Threads are counted as at least one, so every share is of length times threads. With 3
	// threads over 1000 us, each figure is a share of 3000 us.
	u64 total = sum->length * max(sum->threads, 1U);
	u64 waiting = sum->preempted + sum->woken;
	u64 sleeping = sum->sleeping[AN_SLEEP_S] + sum->sleeping[AN_SLEEP_D] +
		       sum->sleeping[AN_SLEEP_OTHER];
	char line[FORMAT_LINE_MAX], a[40], b[40], d[40];
	size_t n = 0;
	int i;

	format_line(m, "# where the time went: %s-%d, %u thread%s over %llu us, each figure a share of %llu us",
		    s->opener, sum->opener, sum->threads,
		    sum->threads == 1 ? "" : "s",
		    div_u64(sum->length, NSEC_PER_USEC),
		    div_u64(total, NSEC_PER_USEC));
	format_line(m, "# running: %s", share(a, sizeof(a), sum->running, total));
	format_line(m, "# waiting: %s: preempted %s, woken %s",
		    share(a, sizeof(a), waiting, total),
		    share(b, sizeof(b), sum->preempted, total),
		    share(d, sizeof(d), sum->woken, total));
	format_line(m, "# sleeping: %s: S %llu us, D %llu us, other %llu us",
		    share(a, sizeof(a), sleeping, total),
		    div_u64(sum->sleeping[AN_SLEEP_S], NSEC_PER_USEC),
		    div_u64(sum->sleeping[AN_SLEEP_D], NSEC_PER_USEC),
		    div_u64(sum->sleeping[AN_SLEEP_OTHER], NSEC_PER_USEC));
	show_cause(m, &sum->cause);
	show_top(m, "ran_instead", &sum->instead, total, true);
	line[0] = '\0';
	// The wakers' list ends at the first entry with an empty name.
	for (i = 0; i < AN_TOP && sum->wake[i].comm[0]; i++)
		n += scnprintf(line + n, sizeof(line) - n,
			       "%sby %s-%d from %s on cpu %d, running %llu us later",
			       i ? ", " : "", sum->wake[i].comm,
			       sum->wake[i].pid,
			       context_names[sum->wake[i].context],
			       sum->wake[i].cpu,
			       div_u64(sum->wake[i].delay, NSEC_PER_USEC));
	if (s->wakeups_recorded)
		format_line(m, "# woken: %u time%s%s%s", sum->wakeups,
			    sum->wakeups == 1 ? "" : "s", n ? "; " : "", line);
	else
		format_line(m, "# woken: not recorded (wakeup_timing 0)");
	show_timer_sleeps(m, sum);
	show_locks(m, sum, total);
	format_line(m, "# interrupts: %u hardirqs %s, %u softirqs %s",
		    sum->hardirqs, share(a, sizeof(a), sum->hardirq_ns, total),
		    sum->softirqs, share(b, sizeof(b), sum->softirq_ns, total));
	show_top(m, "handlers", &sum->handlers, total, false);
	show_top(m, "syscalls", &sum->syscalls, total, false);
	n = 0;
	line[0] = '\0';
	for (i = 0; i < AN_TOP_CALLS && sum->call[i].ns; i++)
		n += scnprintf(line + n, sizeof(line) - n,
			       "%s%ps %s self %llu us", i ? ", " : "",
			       (void *)sum->call[i].ip,
			       share(a, sizeof(a), sum->call[i].ns, total),
			       div_u64(sum->call[i].self, NSEC_PER_USEC));
	// Distinguishes an empty list caused by the missing call graph (no_calls) from a walk that
	// simply found no calls.
	format_line(m, "# longest_calls: %s", n ? line : s->no_calls ?
		    "not worked out (no memory for the calls)" : "none");
	show_off(m, "irqs_off", &sum->off[AN_IRQS_OFF], total);
	show_off(m, "preempt_off", &sum->off[AN_PREEMPT_OFF], total);
	format_line(m, "# incomplete: %llu events lost, %u calls open at the window's end, %llu untracked",
		    s->lost, s->open_calls, s->untracked);
	format_line(m, "#");
}
