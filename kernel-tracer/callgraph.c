// SPDX-License-Identifier: GPL-2.0
/*
 * Call durations from function entries alone: per stack (a task's by pid,
 * the idle tasks' by CPU, a CPU's interrupt or exception stack by CPU) a
 * stack of open calls, in a fixed pool of frames.
 *
 *   - An event ends every open call on its stack whose entry stack pointer
 *     is at or below its own, but a function entry reached by a tail call
 *     from an open call at its stack pointer nests in the innermost of
 *     them. A function entry then also ends the calls above the nearest
 *     open call of the function it was called from (for an untraced
 *     caller, of a function whose code calls it directly, or else through
 *     one more untraced function; a leaf whose code does not call it had
 *     returned), and opens a call.
 *   - An event on a lower stack (task, interrupt, exception, then the next
 *     task's in a switch) ends the calls open on that CPU's higher stacks:
 *     their handler returned, and their ends are bounds.
 *   - A handler's exit ends the calls opened on its stack since its entry.
 *   - A hard interrupt that came in an open call's function ends the
 *     calls above that call; until that code goes on, the calls of the
 *     interrupt's way out (entered a saved register frame or more below
 *     it) hang from it, the caller rule looking no further down.
 *   - A system call's entry or exit ends every call on its task's stack.
 *   - After a task's switch-out, its calls opened since, and the
 *     tracepoint's iterator that recorded the switch, return before the
 *     stack switch: the first event on the next task's stack, or of
 *     another task on that CPU, ends them. The calls it makes on the next
 *     task's stack nest at its depth at the switch.
 *   - A leaf left open across an interrupt, a switch-out or the task's
 *     time in user space is marked a bound.
 *   - Calls still open when the window closes are marked open.
 */
#include "callgraph.h"

static unsigned long long stack_key(const struct cg_input *in)
{
	unsigned long long kind = (unsigned long long)in->stack + 1;

	if (in->stack == CG_TASK && in->pid > 0)
		return kind << 60 | (unsigned int)in->pid;
	return kind << 60 | 1ULL << 32 | (unsigned int)in->cpu;
}

/* The stack of key, created if asked and there is room; NULL if not. */
static struct cg_stack_state *find_stack(struct cg_state *s,
					 unsigned long long key, int create)
{
	unsigned int i = (unsigned int)((key * 0x9E3779B97F4A7C15ULL) >> 40) %
			 CG_MAX_STACKS;
	unsigned int tries;

	for (tries = 0; tries < CG_MAX_STACKS; tries++) {
		struct cg_stack_state *st = &s->stacks[i];

		if (st->key == key)
			return st;
		if (!st->key) {
			if (!create)
				return 0;
			st->key = key;
			st->top = CG_NONE;
			st->depth = 0;
			st->base = 0;
			st->marks = 0;
			st->interrupted = CG_NONE;
			return st;
		}
		i = (i + 1) % CG_MAX_STACKS;
	}
	return 0;
}

/* Appends call to a chain of ended calls, whose head is *first. */
static void chain(struct cg_state *s, unsigned int *first, unsigned int *last,
		  unsigned int call)
{
	if (*last == CG_NONE)
		*first = call;
	else
		s->calls[*last].next_closed = call;
	*last = call;
}

/* A call ended at end: its time counts to its caller's children's. */
static void close_call(struct cg_state *s, const struct cg_frame *f,
		       long long end)
{
	struct cg_call *c = &s->calls[f->call];

	c->end = end;
	if (f->below != CG_NONE)
		s->calls[s->frames[f->below].call].child_ns += end - c->start;
}

/* Ends the top call of st at time, as ended by event `by`. */
static void pop(struct cg_state *s, struct cg_stack_state *st, long long time,
		unsigned int by, unsigned int *last)
{
	struct cg_frame *f = &s->frames[st->top];
	unsigned int index = st->top;
	unsigned int m;

	close_call(s, f, time);
	if (f->crossed && !(s->calls[f->call].flags & CG_CHILDREN))
		s->calls[f->call].flags |= CG_BOUND;
	chain(s, &s->calls[by].first_closed, last, f->call);
	if (st->interrupted == index)
		st->interrupted = CG_NONE;
	st->top = f->below;
	st->depth--;
	f->below = s->free;
	s->free = index;
	/* A handler that began deeper than what is left began here. */
	for (m = 0; m < st->marks; m++)
		if (st->mark[m] > st->depth)
			st->mark[m] = st->depth;
}

static void pop_to(struct cg_state *s, struct cg_stack_state *st,
		   unsigned short depth, long long time, unsigned int by,
		   unsigned int *last)
{
	while (st->top != CG_NONE && st->depth > depth)
		pop(s, st, time, by, last);
}

/* The calls of st above depth: their ends, when they come, are bounds. */
static void cross(struct cg_state *s, struct cg_stack_state *st,
		  unsigned short depth)
{
	unsigned short d = st->depth;
	unsigned int f;

	for (f = st->top; f != CG_NONE && d > depth; f = s->frames[f].below, d--)
		s->frames[f].crossed = 1;
}

/* The CPU's switch being followed, or NULL. */
static struct cg_switch *switch_of(struct cg_state *s, int cpu)
{
	struct cg_switch *sw = &s->switching[(unsigned int)cpu % CG_MAX_CPUS];

	return sw->cpu == cpu ? sw : 0;
}

/*
 * After a switch-out on in's CPU: the switching task's calls entered since
 * the switch, and the iterator that recorded it, returned before an event
 * on the next task's stack or of another task. Gives the switching task's
 * depth then, or -1.
 */
static int after_switch(struct cg_state *s, const struct cg_input *in,
			unsigned int index, unsigned int *last)
{
	struct cg_switch *sw = switch_of(s, in->cpu);
	struct cg_stack_state *st;
	unsigned int call;

	if (!sw || (in->stack != CG_NEXT_TASK && in->pid == sw->pid))
		return -1;
	st = find_stack(s, sw->key, 0);
	while (st && st->top != CG_NONE) {
		call = s->frames[st->top].call;
		if (call <= sw->index && call != sw->iterator)
			break;
		s->frames[st->top].crossed = 1;
		pop(s, st, in->time, index, last);
	}
	/* Its calls on the next task's stack nest in its innermost call. */
	if (st && st->top != CG_NONE && in->stack == CG_NEXT_TASK &&
	    in->kind == CG_CALL)
		s->calls[s->frames[st->top].call].flags |= CG_CHILDREN;
	if (in->pid != sw->pid)
		sw->cpu = -1;
	return st ? st->depth : 0;
}

/*
 * An entry at the stack pointer of open calls with its return address was
 * jumped to from the innermost of them when the direct call at that return
 * address called one of them, or when it is known to have been jumped to:
 * gives that frame, or CG_NONE.
 */
static unsigned int tail_caller(const struct cg_state *s,
				const struct cg_stack_state *st,
				const struct cg_input *in)
{
	unsigned int f = st->top, g;

	if (in->kind != CG_CALL || (!in->jumped &&
				    (!in->target || in->target == in->fn)))
		return CG_NONE;
	while (f != CG_NONE && s->frames[f].sp < in->sp)
		f = s->frames[f].below;
	if (in->jumped)
		return f != CG_NONE && s->frames[f].sp == in->sp ? f : CG_NONE;
	for (g = f; g != CG_NONE && s->frames[g].sp == in->sp &&
		    s->frames[g].ret == in->ret; g = s->frames[g].below)
		if (s->frames[g].fn == in->target)
			return f;
	return CG_NONE;
}

/*
 * A caller that no open call is, untraced, was called by the nearest open
 * call whose code calls it directly or, when none does, through one more
 * untraced function (the kernel's inline helpers kept out of line, as a
 * debug build keeps them): gives that frame, or CG_NONE. Calls below
 * floor are not looked at. Sets *returned when the top call is a leaf
 * whose code was read and does not call it, no interrupt came while it ran
 * and the entry is less than a saved register frame below it (an
 * interrupt's or exception's entry code, which the leaf may have taken,
 * may be the caller): that leaf had returned.
 */
static unsigned int untraced_callers_caller(struct cg_state *s,
					    const struct cg_stack_state *st,
					    const struct cg_input *in,
					    unsigned int floor, int *returned)
{
	unsigned long caller = in->caller;
	unsigned int f, n;
	int through, calls;

	*returned = 0;
	for (through = 0; s->reads && through < 2; through++)
		for (f = st->top, n = 0; f != CG_NONE && n < CG_MAX_SCAN;
		     f = f == floor ? CG_NONE : s->frames[f].below, n++) {
			calls = s->frames[f].fn ?
				s->reads(s->ctx, s->frames[f].fn, caller,
					 through) : -1;
			if (calls > 0)
				return f;
			if (f == st->top && !through)
				*returned = !calls && !s->frames[f].crossed &&
					    s->frames[f].sp - in->sp <
					    CG_EXCEPTION_FRAME &&
					    !(s->calls[s->frames[f].call].flags &
					      CG_CHILDREN);
		}
	return CG_NONE;
}

/* The nearest open call below the top of function fn, down to floor. */
static unsigned int open_call_of(const struct cg_state *s,
				 const struct cg_stack_state *st,
				 unsigned long fn, unsigned int floor)
{
	unsigned int f = st->top;

	while (f != CG_NONE && f != floor) {
		f = s->frames[f].below;
		if (f != CG_NONE && s->frames[f].fn == fn)
			return f;
	}
	return CG_NONE;
}

/*
 * A hard interrupt came while the task was in function from: its nearest
 * open call of from is the interrupted one, and the calls above it had
 * returned before the interrupt's first event, which ends them (so that
 * their lines come before the interrupt's). Where from is unknown, or no
 * open call's, the top call is taken as the interrupted one. Gives
 * whether from was found.
 */
static int interrupted_in(struct cg_state *s, struct cg_stack_state *st,
			  const struct cg_input *in, unsigned int index)
{
	const struct cg_entered *at =
		&s->entered[(unsigned int)in->cpu % CG_MAX_CPUS];
	unsigned int f = st->top, n, by = index, last = CG_NONE;
	long long time = in->time;

	for (n = 0; f != CG_NONE && n < CG_MAX_SCAN; f = s->frames[f].below, n++)
		if (s->frames[f].fn == in->from)
			break;
	/* Unknown (a vector without saved registers) or untraced: the top. */
	if (!in->from || f == CG_NONE || n == CG_MAX_SCAN) {
		st->interrupted = st->top;
		return 0;
	}
	if (at->index != CG_NONE && at->index < index) {
		by = at->index;
		time = at->time;
	}
	for (n = s->calls[by].first_closed; n != CG_NONE;
	     n = s->calls[n].next_closed)
		last = n;
	while (st->top != f)
		pop(s, st, time, by, &last);
	st->interrupted = f;
	s->frames[f].crossed = 1;
	return 1;
}

/*
 * The interrupted call, while the entries come a saved register frame or
 * more below it (the interrupt's way out); CG_NONE once its code goes on.
 */
static unsigned int way_out_of(struct cg_state *s, struct cg_stack_state *st,
			       const struct cg_input *in)
{
	unsigned int f = st->interrupted;

	if (f != CG_NONE && in->sp + CG_EXCEPTION_FRAME > s->frames[f].sp)
		st->interrupted = f = CG_NONE;
	return f;
}

void cg_begin(struct cg_state *s, struct cg_call *calls, unsigned int n,
	      cg_calls_fn reads, void *ctx)
{
	unsigned int i;

	s->calls = calls;
	s->reads = reads;
	s->ctx = ctx;
	s->n = n;
	s->ncalls = 0;
	s->open = 0;
	s->untracked = 0;
	for (i = 0; i < CG_MAX_STACKS; i++)
		s->stacks[i].key = 0;
	for (i = 0; i < CG_MAX_FRAMES; i++)
		s->frames[i].below = i + 1 < CG_MAX_FRAMES ? i + 1 : CG_NONE;
	for (i = 0; i < CG_MAX_CPUS; i++) {
		s->switching[i].cpu = -1;
		s->entered[i].index = CG_NONE;
	}
	s->free = 0;
}

void cg_feed(struct cg_state *s, unsigned int index, const struct cg_input *in)
{
	struct cg_call *c = &s->calls[index];
	struct cg_stack_state *st, *task;
	struct cg_entered *entered;
	struct cg_input higher;
	unsigned int last = CG_NONE;
	unsigned int f, tail, floor;
	int switched, returned;

	c->start = in->time;
	c->end = 0;
	c->child_ns = 0;
	c->ip = in->ip;
	c->pid = in->pid;
	c->tgid = in->tgid;
	c->cpu = in->cpu;
	c->first_closed = CG_NONE;
	c->next_closed = CG_NONE;
	c->depth = 0;
	c->flags = 0;
	c->is_call = in->kind == CG_CALL;
	c->stack = in->stack;
	s->ncalls += c->is_call;
	if (in->kind == CG_IGNORE || index >= s->n)
		return;
	entered = &s->entered[(unsigned int)in->cpu % CG_MAX_CPUS];
	if (in->stack == CG_TASK || in->stack == CG_NEXT_TASK)
		entered->index = CG_NONE;
	else if (entered->index == CG_NONE)
		*entered = (struct cg_entered){ index, in->time };
	switched = after_switch(s, in, index, &last);
	/* Back on a lower stack: the handlers on the higher ones returned. */
	higher = *in;
	for (higher.stack = in->stack + 1; higher.stack < CG_STACKS_KINDS;
	     higher.stack++) {
		st = find_stack(s, stack_key(&higher), 0);
		if (!st)
			continue;
		cross(s, st, 0);
		pop_to(s, st, 0, in->time, index, &last);
		st->marks = 0;
	}
	st = find_stack(s, stack_key(in), 1);
	if (!st) {
		s->untracked += c->is_call;
		c->flags = c->is_call ? CG_UNTRACKED | CG_OPEN : 0;
		c->end = in->time;
		return;
	}
	switch (in->kind) {
	case CG_IRQ_EXIT:
		if (st->marks)
			pop_to(s, st, st->mark[--st->marks], in->time, index,
			       &last);
		return;
	case CG_SYSCALL_ENTRY:
	case CG_SYSCALL:
		/* At an entry, its calls' ends came after time in user space. */
		if (in->kind == CG_SYSCALL_ENTRY)
			cross(s, st, 0);
		pop_to(s, st, 0, in->time, index, &last);
		st->marks = 0;
		return;
	case CG_IRQ_ENTER:
		/* The interrupted task's call: its end comes after the handler. */
		higher.stack = CG_TASK;
		task = find_stack(s, stack_key(&higher), 0);
		if (task && !interrupted_in(s, task, in, index))
			cross(s, task, task->depth ? task->depth - 1 : 0);
		break;
	}
	tail = tail_caller(s, st, in);
	while (st->top != CG_NONE && st->top != tail &&
	       s->frames[st->top].sp <= in->sp)
		pop(s, st, in->time, index, &last);
	/*
	 * Called from a function further down: the calls above it returned.
	 * On an interrupt's way out, not further down than the interrupted
	 * call, from which the way out's calls hang; where no call up to it
	 * is the caller, the stack pointer rule decides.
	 */
	floor = way_out_of(s, st, in);
	if (in->kind == CG_CALL && in->caller && tail == CG_NONE &&
	    st->top != CG_NONE && s->frames[st->top].fn != in->caller) {
		f = open_call_of(s, st, in->caller, floor);
		if (f == CG_NONE) {
			f = untraced_callers_caller(s, st, in, floor,
						    &returned);
			if (f == CG_NONE && returned)
				pop(s, st, in->time, index, &last);
		}
		while (f != CG_NONE && st->top != f)
			pop(s, st, in->time, index, &last);
	}
	if (in->kind == CG_SWITCH) {
		struct cg_switch *sw =
			&s->switching[(unsigned int)in->cpu % CG_MAX_CPUS];

		cross(s, st, st->depth ? st->depth - 1 : 0);
		sw->cpu = in->cpu;
		sw->pid = in->pid;
		sw->key = st->key;
		sw->index = index;
		/* The tracepoint's iterator returns before the switch. */
		sw->iterator = st->top != CG_NONE &&
			       s->frames[st->top].iterator ?
			       s->frames[st->top].call : CG_NONE;
		return;
	}
	if (in->kind == CG_IRQ_ENTER) {
		if (st->marks < CG_MAX_MARKS)
			st->mark[st->marks++] = st->depth;
		return;
	}
	if (in->kind != CG_CALL)
		return;
	/* The switching task's calls on the next task's stack, at its depth. */
	if (in->stack == CG_NEXT_TASK && st->top == CG_NONE)
		st->base = switched >= 0 ? (unsigned short)switched : 0;
	c->depth = st->base + st->depth;
	if (s->free == CG_NONE) {
		s->untracked++;
		c->flags = CG_UNTRACKED | CG_OPEN;
		c->end = in->time;
		return;
	}
	if (st->top != CG_NONE)
		s->calls[s->frames[st->top].call].flags |= CG_CHILDREN;
	f = s->free;
	s->free = s->frames[f].below;
	s->frames[f].sp = in->sp;
	s->frames[f].fn = in->fn;
	s->frames[f].ret = in->ret;
	s->frames[f].crossed = 0;
	s->frames[f].iterator = in->iterator;
	s->frames[f].call = index;
	s->frames[f].below = st->top;
	st->top = f;
	st->depth++;
}

void cg_end(struct cg_state *s, long long end)
{
	struct cg_stack_state *st;
	unsigned int i, f, last = CG_NONE;

	s->open_first = CG_NONE;
	s->open = s->untracked;
	for (i = 0; i < CG_MAX_STACKS; i++) {
		st = &s->stacks[i];
		if (!st->key)
			continue;
		for (f = st->top; f != CG_NONE; f = s->frames[f].below) {
			s->calls[s->frames[f].call].flags |= CG_OPEN;
			close_call(s, &s->frames[f], end);
			chain(s, &s->open_first, &last, s->frames[f].call);
			s->open++;
		}
	}
}

char cg_duration_mark(long long ns)
{
	static const struct {
		long long over;
		char mark;
	} marks[] = {
		{ 1000000000LL, '$' }, { 100000000LL, '@' },
		{ 10000000LL, '*' }, { 1000000LL, '#' },
		{ 100000LL, '!' }, { 10000LL, '+' },
	};
	unsigned int i;

	for (i = 0; i < sizeof(marks) / sizeof(marks[0]); i++)
		if (ns > marks[i].over)
			return marks[i].mark;
	return ' ';
}
