/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Call durations from function entries alone (callgraph.c): plain C with no
 * kernel headers, built into the module and into a user-space test.
 *
 * Each entry carries the traced function's stack pointer at entry, the
 * stack it is on and its return address. Stacks grow down, so on one stack
 * a later event at or above an open call's entry stack pointer means that
 * call has returned, but for a tail call: an entry at an open call's stack
 * pointer with its return address, reached by a jump from it (the direct
 * call at that return address called the open call, or one it jumped
 * from), nests in it. A caller may move its stack pointer down between two
 * calls, so an entry called from a function further down the open calls
 * also ends those above that function.
 * Interrupt, system-call and task-switch boundaries end calls too. A call
 * thus ends at the next event on its stack at its depth or above: its
 * duration is a bound, exact up to its caller's code before that event.
 */
#ifndef VORMEK_TRACER_CALLGRAPH_H
#define VORMEK_TRACER_CALLGRAPH_H

/* The stack an event ran on, as the module records it. */
enum cg_stack {
	CG_TASK,	/* the task's own stack */
	CG_IRQ,		/* the CPU's interrupt stack */
	CG_EXCEPTION,	/* an NMI or exception stack */
	/*
	 * The next task's stack in a task switch, while the CPU still runs
	 * the previous task: that task's calls there nest at its depth.
	 */
	CG_NEXT_TASK,
	CG_STACKS_KINDS
};

/* What an event does to the calls on its stack. */
enum cg_kind {
	CG_CALL,	/* a function entry */
	CG_EVENT,	/* another event, recorded at its own stack pointer */
	CG_SWITCH,	/* the task switches out: an event at its stack pointer */
	CG_IRQ_ENTER,	/* an interrupt or softirq handler begins */
	CG_IRQ_EXIT,	/* and ends: its calls end */
	CG_SYSCALL,	/* a system call's exit: the stack is empty */
	CG_SYSCALL_ENTRY,	/* and its entry, from user space */
	CG_IGNORE	/* recorded on another task's behalf: no stack */
};

struct cg_input {
	long long time;		/* ns */
	unsigned long sp;
	/*
	 * A call's function and the function it was called from, each by its
	 * start address (0: unknown).
	 */
	unsigned long fn, caller;
	/*
	 * A call's return address, and the function (by its start) that the
	 * direct call ending there calls; 0: not a direct call, or unknown.
	 */
	unsigned long ret, target;
	/*
	 * A call entered by a jump: its return address is another tracer's
	 * return trampoline (function_graph's, a kretprobe's), which took the
	 * return of the call that jumped.
	 */
	unsigned char jumped;
	/*
	 * A tracepoint's iterator: it calls the event's probes, and returns
	 * before the code that fired the event goes on.
	 */
	unsigned char iterator;
	int pid;
	int tgid;		/* carried to the call, for its reader */
	int cpu;
	unsigned char kind;	/* enum cg_kind */
	unsigned char stack;	/* enum cg_stack */
	unsigned long ip;	/* a call's address as recorded, for its reader */
	/*
	 * A hard interrupt's entry: the function (by its start) that the
	 * interrupted task was in; 0: unknown, or user space.
	 */
	unsigned long from;
};

#define CG_NONE 0xffffffffu

/* A call's flags. */
#define CG_CHILDREN	0x01	/* other calls nested in it */
#define CG_OPEN		0x02	/* still open when the window closed */
#define CG_UNTRACKED	0x04	/* no room to track it: shown as open */
/*
 * A leaf whose end is only a bound: the next event at its depth came after
 * an interrupt or its task's switch-out, on the task's return from user
 * space, or on a lower stack.
 */
#define CG_BOUND	0x08
/* Bits 0x40 and 0x80 are left to the caller, for any event. */

/*
 * One per event, by its index in time order. For a call: its start, end,
 * depth and flags. For every event: the calls it ended, innermost first,
 * chained through next_closed.
 */
struct cg_call {
	long long start, end;
	long long child_ns;	/* the time of the calls nested directly in it */
	unsigned long ip;
	int pid, tgid, cpu;
	unsigned int first_closed;
	unsigned int next_closed;
	unsigned short depth;
	unsigned char flags;
	unsigned char is_call;
	unsigned char stack;	/* enum cg_stack */
};

#define CG_MAX_STACKS	1024	/* tasks' and CPUs' stacks in one window */
#define CG_MAX_FRAMES	16384	/* calls open at once, on all stacks */
#define CG_MAX_MARKS	8	/* nested handlers on one stack */

struct cg_frame {
	unsigned long sp, fn, ret;
	unsigned int call;	/* the entry's event index */
	unsigned int below;	/* the frame under it, or CG_NONE */
	unsigned char crossed;	/* an interrupt or a switch came while on top */
	unsigned char iterator;
};

struct cg_stack_state {
	unsigned long long key;	/* kind, CPU and pid; 0: unused */
	unsigned int top;	/* frame index, or CG_NONE */
	unsigned short depth;
	unsigned short base;	/* the next task's stack: the switching task's depth */
	unsigned char marks;
	unsigned short mark[CG_MAX_MARKS];	/* depths at handler entries */
	/*
	 * The call a hard interrupt came in, until the code it interrupted
	 * goes on: the calls of the interrupt's way out hang from it.
	 */
	unsigned int interrupted;	/* frame index, or CG_NONE */
};

#define CG_MAX_CPUS	256	/* CPUs whose switches are followed */

/* A CPU's task switched out: its calls from here on return before the next runs. */
struct cg_switch {
	int cpu;		/* -1: none pending */
	int pid;
	unsigned long long key;	/* its stack's */
	unsigned int index;	/* the switch's event */
	unsigned int iterator;	/* the iterator that recorded it, or CG_NONE */
};

/*
 * Whether function fn's code calls function callee directly (both by their
 * start; a tail jump counts as a call) or, with through, calls an untraced
 * function whose code calls callee directly, as the reader of the kernel's
 * text tells: 1 it does, 0 it does
 * not, -1 the code could not be read (then nothing is inferred from it).
 */
typedef int (*cg_calls_fn)(void *ctx, unsigned long fn, unsigned long callee,
			   int through);

#define CG_MAX_SCAN	8	/* open calls whose code is read, from the top */
/*
 * Less than any architecture's saved register frame (x86_64's pt_regs is
 * 168 bytes, arm64's 336): an entry this far or farther below a call came
 * through an interrupt's or exception's entry.
 */
#define CG_EXCEPTION_FRAME 160UL

struct cg_state {
	struct cg_call *calls;
	cg_calls_fn reads;	/* NULL: the text is not read */
	void *ctx;
	unsigned int n;
	unsigned int free;	/* first free frame, chained through below */
	unsigned int open_first;	/* after cg_end: the open calls */
	unsigned int ncalls;	/* function entries fed */
	unsigned int open;	/* after cg_end: calls open, untracked ones too */
	unsigned long long untracked;
	struct cg_stack_state stacks[CG_MAX_STACKS];
	struct cg_switch switching[CG_MAX_CPUS];
	/* Per CPU, its first event on a higher stack since its task's last. */
	struct cg_entered {
		unsigned int index;	/* CG_NONE: on its task's stack */
		long long time;
	} entered[CG_MAX_CPUS];
	struct cg_frame frames[CG_MAX_FRAMES];
};

/*
 * Starts a window of n events; calls[] has room for n. reads (or NULL)
 * tells whether a function calls another directly, for callers that are
 * not traced.
 */
void cg_begin(struct cg_state *s, struct cg_call *calls, unsigned int n,
	      cg_calls_fn reads, void *ctx);
/* Event index, in time order. */
void cg_feed(struct cg_state *s, unsigned int index, const struct cg_input *in);
/*
 * The window closed at time end: calls still open are marked CG_OPEN and
 * chained from open_first, innermost first on each stack.
 */
void cg_end(struct cg_state *s, long long end);

/*
 * function_graph's mark of a long call in its duration column: '$' over
 * 1 s, '@' over 100 ms, '*' over 10 ms, '#' over 1 ms, '!' over 100 us,
 * '+' over 10 us, else ' '.
 */
char cg_duration_mark(long long ns);

#endif
