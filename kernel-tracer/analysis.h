/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Where the kept window's time went (analysis.c): plain C with no kernel
 * headers, fed the window's events one at a time in time order, built into
 * the module and into a user-space test. It works the figures out and
 * prints nothing; summary.c prints them.
 */
#ifndef VORMEK_TRACER_ANALYSIS_H
#define VORMEK_TRACER_ANALYSIS_H

#include "callgraph.h"

#define AN_COMM		16	/* a task's name, with its NUL */
#define AN_NAME		32	/* a tallied name, with its NUL */
#define AN_TALLY	32	/* names tallied per list; the rest are "others" */
#define AN_THREADS	64	/* threads of the opener followed */
#define AN_TOP		3	/* entries ranked per list */
#define AN_TOP_CALLS	5
#define AN_TASKS	128	/* tasks whose latest wait to run is kept */
#define AN_RUNS		32	/* per CPU, the latest tasks that ran there */
#define AN_CHAIN	3	/* wakers followed back from a thread's wakeup */

/* What an event is, as far as the analysis cares. */
enum an_kind {
	AN_FUNCTION,
	AN_SWITCH,
	AN_WAKEUP,	/* the event's task wakes another */
	AN_SYSCALL,
	AN_SYS_EXIT,
	AN_HARDIRQ_ENTRY,	/* a hard interrupt's handler or vector */
	AN_HARDIRQ_EXIT,
	AN_SOFTIRQ_ENTRY,
	AN_SOFTIRQ_EXIT,
	AN_OTHER,	/* recorded on another task's behalf */
	AN_TIMER_START,	/* an hrtimer armed */
	AN_TIMER_EXPIRE,	/* an hrtimer's function about to run */
	AN_LOCK_WAIT,	/* the event's task waits for a contended lock */
	AN_LOCK_DONE,	/* its wait ended */
	AN_BOOST	/* the event's task set another's priority by inheritance */
};

/* A contended lock's kind, as far as its events tell. */
enum an_lock {
	AN_LOCK_MUTEX,
	AN_LOCK_RT,	/* an rt_mutex; on PREEMPT_RT also a mutex or spinlock_t */
	AN_LOCK_RWSEM,
	AN_LOCK_SPIN,
	AN_LOCK_FUTEX_PI,	/* a user-space priority-inheritance futex */
	AN_LOCK_OTHER
};

/* How a lock wait's owner was found. */
enum an_owner { AN_OWNER_NONE, AN_OWNER_FIELD, AN_OWNER_BOOST,
		AN_OWNER_RELEASE };

/* The context an event ran in. */
enum an_context { AN_IN_TASK, AN_IN_SOFTIRQ, AN_IN_HARDIRQ };

/* How a task left its CPU: still runnable, or asleep in a state. */
enum an_sleep { AN_SLEEP_S, AN_SLEEP_D, AN_SLEEP_OTHER, AN_SLEEP_KINDS,
		AN_RUNNABLE = AN_SLEEP_KINDS };

/* The stretches followed per CPU. */
enum an_off { AN_IRQS_OFF, AN_PREEMPT_OFF, AN_OFF_KINDS };

struct an_input {
	long long time;		/* ns since the window opened */
	int cpu;
	unsigned char kind;	/* enum an_kind */
	unsigned char origin;	/* the recorded kind, handed back for its name */
	unsigned char context;	/* enum an_context */
	unsigned char irqs_off, preempt_off;
	int pid, tgid;
	const char *comm;
	unsigned long ip;	/* a function entry's */
	union {
		struct {
			int next_pid, next_prio;
			int prev_prio;	/* the task switched out, -1: not known */
			const char *next_comm;
			unsigned char prev;	/* enum an_sleep */
		} sw;
		struct {
			int pid, cpu;	/* the woken task, its target CPU */
		} wake;
		struct {
			long nr;
			const char *name;	/* a static string */
			/* a FUTEX_LOCK_PI call's futex, at its entry; else 0 */
			unsigned long futex_pi;
		} sys;
		struct {
			unsigned long id;	/* the lock's address */
			unsigned char type;	/* enum an_lock */
			int owner, owner_prio;	/* owner 0: none known */
			const char *owner_comm;
		} lock;
		struct {
			int pid, from, to;	/* the task, its old and new priority */
			const char *comm;
		} boost;
		const char *handler;	/* a handler entry's name */
		struct {
			unsigned long id;
			long long expires;	/* in the timer's clock */
			long long now;	/* at expiry, in the same clock */
			unsigned char sleeper;	/* it wakes a sleeping task */
		} timer;
	};
};

/* Time and count per name (and task, for what ran instead). */
struct an_tally {
	char name[AN_NAME];
	int pid;		/* a task's, or -1 */
	int prio;
	unsigned int count;
	unsigned long long ns;
};

/* A tally list, and its AN_TOP longest entries (-1 past the last). */
struct an_list {
	struct an_tally entry[AN_TALLY + 1];
	int top[AN_TOP];
};

struct an_wakeup {
	char comm[AN_COMM];	/* the waker */
	int pid;
	unsigned char context;	/* enum an_context */
	int cpu;		/* where the waker ran */
	unsigned long long at, delay;	/* delay: until the woken ran */
};

struct an_call {
	unsigned long ip;
	unsigned long long ns, self;
	unsigned int index;	/* its entry's, which breaks ties */
};

struct an_longest {
	unsigned long long ns;
	unsigned long ip;	/* the function it began in, or 0 */
	unsigned char origin;	/* else the recorded kind it began at */
	int cpu;
};

/* A task by name, pid and priority (-1: not seen). */
struct an_task {
	char comm[AN_COMM];
	int pid, prio;
};

/* A task's time on a CPU. */
struct an_run {
	struct an_task task;
	unsigned long long from, to;
};

/* A task's wait to run, and the task that ran longest meanwhile. */
struct an_hold {
	struct an_task task, blocker;
	unsigned long long from, to;
	unsigned long long blocked;	/* 0: nothing did */
};

/* Any task's latest wait to run, and the task that held it up most. */
struct an_wait {
	struct an_task task;
	unsigned char used, waiting;
	int cpu;		/* the CPU it waits or waited for */
	unsigned long long slept;	/* when it last went to sleep */
	unsigned long long from, to;	/* its latest wait */
	struct an_task blocker;	/* what ran longest on cpu meanwhile */
	unsigned long long blocked;	/* for how long; 0: nothing did */
	/* Its wait held up longest since it was last woken from sleep. */
	struct an_hold worst;
	/*
	 * The wakers behind its last wakeup from sleep, as they stood then:
	 * by[0] is its waker's longest held-up wait since the waker itself
	 * was woken, by[k] that of the task behind by[k - 1]; nby of them
	 * (0: woken from an interrupt, or by a task that had not waited).
	 */
	unsigned int nby;
	struct an_hold by[AN_CHAIN];
};

/* A thread's sleep that its timer ended, from when the timer was due. */
struct an_timer_sleep {
	int pid;
	unsigned long long due;	/* in the window */
	unsigned long long woken, running;	/* how late */
};

/* A thread's wait for a contended lock, or a priority-inheritance futex. */
struct an_lock_wait {
	unsigned char open;
	unsigned char type;	/* enum an_lock */
	unsigned char found;	/* enum an_owner */
	unsigned long id;
	unsigned long long from, ns;
	struct an_task thread;
	struct an_task owner;	/* found AN_OWNER_NONE: not known */
	struct an_task releaser;	/* the task that woke it; pid -1: none seen */
	int boost_from, boost_to;	/* the owner's priority raised; -1: not */
	/* the owner's longest held-up wait to run within the lock's wait */
	struct an_task owner_blocker;
	unsigned long long owner_blocked;	/* 0: none */
	unsigned long long owner_from, owner_to;
};

/*
 * What held the opener's threads up most: a task that ran while a thread,
 * or a waker of a thread, waited to run. chain[0] is the thread,
 * chain[k] woke chain[k - 1], and chain[steps] waited behind blocker.
 */
struct an_cause {
	unsigned long long ns;	/* 0: nothing found */
	long long late;		/* the thread's wakeup after its timer was due; -1: not a timer's */
	struct an_task blocker;
	unsigned int steps;
	struct an_task chain[AN_CHAIN + 1];
	unsigned long long from[AN_CHAIN + 1], to[AN_CHAIN + 1];	/* their waits */
	/* or a lock the thread waited for, held by blocker */
	unsigned char by_lock;
	struct an_lock_wait lock;
};

/* The figures, for the opener's threads together. */
struct an_summary {
	int opener;		/* thread group id */
	unsigned long long length;
	unsigned int threads, wakeups, hardirqs, softirqs;
	unsigned long long running, preempted, woken;
	unsigned long long sleeping[AN_SLEEP_KINDS];
	unsigned long long hardirq_ns, softirq_ns;
	struct an_list instead, handlers, syscalls;
	struct an_wakeup wake[AN_TOP];	/* the latest to run, latest first */
	struct an_call call[AN_TOP_CALLS];	/* ns 0 past the last */
	struct an_longest off[AN_OFF_KINDS];	/* ns 0: none seen */
	struct an_cause cause;
	unsigned int timer_sleeps;
	struct an_timer_sleep late[AN_TOP];	/* the latest to run, latest first */
	unsigned int lock_waits;
	unsigned long long lock_ns;
	struct an_lock_wait lock;	/* the longest; ns 0: none */
};

enum an_thread_state { AN_UNSEEN, AN_RUNNING, AN_WAITING, AN_SLEEPING };

struct an_thread {
	int pid;
	unsigned char state;	/* enum an_thread_state */
	unsigned char sleep;	/* while sleeping: enum an_sleep */
	unsigned char woken;	/* while waiting: woken, not preempted */
	int cpu;		/* where it runs, or the CPU it waits for */
	unsigned long long since;
	long sys_nr;		/* its open system call, or -1 */
	const char *sys_name;
	unsigned long long sys_since;
	struct an_wakeup wakeup;	/* while woken: by whom */
	unsigned long timer;	/* the sleep timer it armed last, or 0 */
	long long due;		/* when it expired, that timer was due; -1: no */
	long long late;		/* its wakeup after due, at its last switch in; -1 */
	struct an_lock_wait lock;	/* its open or latest lock wait */
};

/* A stretch with interrupts or preemption off, as events show it. */
struct an_stretch {
	unsigned char open;
	int pid;
	unsigned long long at, last;	/* its first and last event */
	unsigned long ip;
	unsigned char origin;
};

/* A handler running on the CPU, timed if it ran on a thread's time. */
struct an_handler {
	unsigned char on_thread;
	unsigned long long at;
	char name[AN_NAME];
};

struct an_cpu {
	/* The task on it now. */
	unsigned char seen;
	int pid, prio;
	char comm[AN_COMM];
	unsigned long long since;
	unsigned char thread_ran;	/* one of the opener's threads ran here */
	/* Its handlers now. */
	struct an_handler hardirq, softirq;
	/* Its stretches now, and the longest of each. */
	struct an_stretch off[AN_OFF_KINDS];
	struct an_longest longest[AN_OFF_KINDS];
	/* The tasks that ran here last, a ring from run. */
	struct an_run runs[AN_RUNS];
	unsigned int run;
};

struct an_state {
	struct an_summary sum;
	struct an_thread thread[AN_THREADS];
	struct an_wait wait[AN_TASKS];
	unsigned int ncpus;
	struct an_cpu *cpu;
	int wakeups;		/* the window's wakeups are recorded */
};

/*
 * Starts a window of length ns opened by thread group opener, on ncpus
 * CPUs whose state cpus[] holds; wakeups: the window's wakeups are fed.
 */
void an_begin(struct an_state *a, struct an_cpu *cpus, unsigned int ncpus,
	      int opener, unsigned long long length, int wakeups);
void an_feed(struct an_state *a, const struct an_input *in);
/* The calls callgraph.c ended, chained from first through next_closed. */
void an_feed_calls(struct an_state *a, const struct cg_call *calls,
		   unsigned int first);
/* The window closed: every stretch ends. */
void an_end(struct an_state *a);

const struct an_summary *an_figures(const struct an_state *a);

/* A stretch of the cause on one task's timeline. */
enum an_span_kind {
	AN_SPAN_WAITED,		/* task waited to run while other ran */
	AN_SPAN_HELD_UP,	/* task ran while other waited to run */
	AN_SPAN_WOKEN_LATE,	/* task waited for other, its held-up waker */
	AN_SPAN_LOCK_WAIT,	/* task waited for a lock other held */
	AN_SPAN_LOCK_HELD	/* task held a lock other waited for */
};

struct an_span {
	unsigned char kind;	/* enum an_span_kind */
	struct an_task task, other;
	int tgid;		/* task's, where it is the opener's; else its pid */
	unsigned long long from, to;
};

#define AN_SPANS (AN_CHAIN + 2)

/* The cause's stretches, after an_end(): how many, at most AN_SPANS. */
unsigned int an_cause_spans(const struct an_state *a, struct an_span *spans);
/* The kth longest entry of a list, or NULL. */
const struct an_tally *an_top(const struct an_list *l, int k);

#endif
