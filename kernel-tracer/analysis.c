// SPDX-License-Identifier: GPL-2.0
/*
 * Where the kept window's time went, for the threads of the process that
 * opened it, from one pass over its events in time order:
 *  - each thread's time is running, waiting to run (preempted, or woken
 *    and not yet switched in) or sleeping (by the state it switched out
 *    in), from its switches and wakeups; a thread first seen running ran
 *    from the window's start, one first seen switched in waited, one first
 *    seen woken slept. The three add up to the window, per thread;
 *  - while a thread waits, the tasks that ran on the CPU it waits for
 *    (where it was preempted, or its wakeup's target) are tallied;
 *  - while a thread runs, the interrupt and softirq handlers on its CPU,
 *    and its own system calls;
 *  - its longest calls on its own stack, with their self time, as
 *    callgraph.c ends them, but for leaves whose end is only a bound;
 *  - on the CPUs it ran on, the longest stretches with interrupts off,
 *    and with preemption off, as far as events show them: an interrupt's
 *    entry shows interrupts were on before it;
 *  - the cause: every task's latest wait to run (from its wakeup, or its
 *    preemption, to its switch in), and its longest since it was last
 *    woken from sleep, with the task that ran longest on the CPU it waited
 *    for meanwhile. A wakeup from sleep keeps the chain of wakers behind
 *    it as it stands then: the waker's longest wait since its own wakeup,
 *    else its latest, and the chain behind that, up to AN_CHAIN wakers;
 *    the chain stops at a wakeup from an interrupt and at a waker that
 *    had not waited. When a thread's wait ends, it and the chain behind
 *    its last wakeup are weighed, as far as their waits ended while it
 *    slept. The task that held a wait up longest is the window's cause;
 *  - each thread's waits for a contended lock, from its contention events
 *    (or a FUTEX_LOCK_PI call, which has none): the owner the lock named
 *    at the start, else the task the thread boosted by priority
 *    inheritance, else, for a futex, the task that woke it; who woke it;
 *    the boost; and the owner's own wait to run meanwhile. A lock wait
 *    longer than any task's hold-up is the window's cause.
 */
#include "analysis.h"

static int same(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

/* Copies at most n - 1 characters of from, and a NUL. */
static void copy(char *to, const char *from, unsigned int n)
{
	unsigned int i;

	for (i = 0; i + 1 < n && from && from[i]; i++)
		to[i] = from[i];
	to[i] = '\0';
}

static unsigned long long later(unsigned long long a, unsigned long long b)
{
	return a > b ? a : b;
}

/* Adds ns (and a count) to name's entry; the last entry takes the rest. */
static void tally(struct an_list *l, const char *name, int pid, int prio,
		  unsigned int count, unsigned long long ns)
{
	struct an_tally *t = l->entry;
	int i;

	for (i = 0; i < AN_TALLY && t[i].name[0]; i++)
		if (t[i].pid == pid && same(t[i].name, name))
			break;
	if (i < AN_TALLY && !t[i].name[0]) {
		copy(t[i].name, name, AN_NAME);
		t[i].pid = pid;
		t[i].prio = prio;
	} else if (i == AN_TALLY && !t[i].name[0]) {
		copy(t[i].name, "others", AN_NAME);
		t[i].pid = -1;
	}
	t[i].count += count;
	t[i].ns += ns;
}

/* A list's longest entries; the earlier of two alike first. */
static void rank(struct an_list *l)
{
	unsigned char used[AN_TALLY + 1] = { 0 };
	int i, k, best;

	for (k = 0; k < AN_TOP; k++) {
		best = -1;
		for (i = 0; i <= AN_TALLY && l->entry[i].name[0]; i++)
			if (!used[i] && (best < 0 ||
					 l->entry[i].ns > l->entry[best].ns))
				best = i;
		l->top[k] = best;
		if (best >= 0)
			used[best] = 1;
	}
}

/* A thread of the opener, found by pid. */
static struct an_thread *find_thread(struct an_state *a, int pid)
{
	unsigned int i;

	for (i = 0; i < a->sum.threads; i++)
		if (a->thread[i].pid == pid)
			return &a->thread[i];
	return 0;
}

/* The event's own task, followed from here on if it is the opener's. */
static struct an_thread *thread_of(struct an_state *a,
				   const struct an_input *in)
{
	struct an_thread *th = find_thread(a, in->pid);

	if (th || in->tgid != a->sum.opener || a->sum.threads == AN_THREADS)
		return th;
	th = &a->thread[a->sum.threads++];
	th->pid = in->pid;
	th->sys_nr = -1;
	th->due = -1;
	th->late = -1;
	return th;
}

static struct an_cpu *cpu_of(struct an_state *a, int cpu)
{
	return cpu >= 0 && (unsigned int)cpu < a->ncpus ? &a->cpu[cpu] : 0;
}

/* The task a thread waits for ran on its CPU from the later of the two. */
static void tally_instead(struct an_state *a, const struct an_cpu *c,
			  unsigned long long from, unsigned long long to)
{
	if (!c)
		return;
	from = later(from, c->since);
	if (c->seen && to > from)
		tally(&a->sum.instead, c->comm, c->pid, c->prio, 0, to - from);
}

/* Ends the thread's stretch in its state at t, counting its time. */
static void settle(struct an_state *a, struct an_thread *th,
		   unsigned long long t)
{
	unsigned long long ns = t > th->since ? t - th->since : 0;

	switch (th->state) {
	case AN_RUNNING:
		a->sum.running += ns;
		break;
	case AN_WAITING:
		if (th->woken)
			a->sum.woken += ns;
		else
			a->sum.preempted += ns;
		break;
	case AN_SLEEPING:
		a->sum.sleeping[th->sleep] += ns;
		break;
	}
	th->since = t;
}

/* Keeps the AN_TOP wakeups that took longest to run, the first of alike. */
static void note_wakeup(struct an_summary *sum, const struct an_wakeup *w)
{
	int i = AN_TOP - 1;

	if (w->delay < sum->wake[i].delay ||
	    (sum->wake[i].comm[0] && w->delay == sum->wake[i].delay))
		return;
	while (i > 0 && (!sum->wake[i - 1].comm[0] ||
			 sum->wake[i - 1].delay < w->delay)) {
		sum->wake[i] = sum->wake[i - 1];
		i--;
	}
	sum->wake[i] = *w;
}

static void set_task(struct an_cpu *c, int pid, int prio, const char *comm,
		     unsigned long long t)
{
	c->seen = 1;
	c->pid = pid;
	c->prio = prio;
	copy(c->comm, comm, AN_COMM);
	c->since = t;
}

/*
 * A thread woken after its timer was due runs at t: the sleep is kept if
 * it is among the AN_TOP latest to run.
 */
static void note_timer_sleep(struct an_state *a, struct an_thread *th,
			     unsigned long long t)
{
	struct an_summary *sum = &a->sum;
	unsigned long long due = (unsigned long long)th->due;
	struct an_timer_sleep sleep = {
		.pid = th->pid,
		.due = due,
		.woken = th->wakeup.at > due ? th->wakeup.at - due : 0,
		.running = t > due ? t - due : 0,
	};
	int i = AN_TOP - 1;

	sum->timer_sleeps++;
	th->late = (long long)sleep.woken;
	if (sum->late[i].pid && sleep.running <= sum->late[i].running)
		return;
	while (i > 0 && (!sum->late[i - 1].pid ||
			 sum->late[i - 1].running < sleep.running)) {
		sum->late[i] = sum->late[i - 1];
		i--;
	}
	sum->late[i] = sleep;
}

/*
 * A sleep timer armed by a thread, and its expiry: when it was due, in
 * the window, from how long after its expiry time it ran.
 */
static void on_timer(struct an_state *a, struct an_thread *th,
		     const struct an_input *in, unsigned long long t)
{
	long long ago = in->timer.now - in->timer.expires;
	unsigned int i;

	if (in->kind == AN_TIMER_START) {
		if (th && in->context == AN_IN_TASK && in->timer.sleeper) {
			th->timer = in->timer.id;
			th->due = -1;
		}
		return;
	}
	for (i = 0; i < a->sum.threads; i++) {
		th = &a->thread[i];
		if (!th->timer || th->timer != in->timer.id)
			continue;
		th->due = ago <= 0 ? (long long)t :
			  (unsigned long long)ago < t ? (long long)t - ago : 0;
		th->timer = 0;
	}
}

static void on_switch(struct an_state *a, struct an_cpu *c,
		      const struct an_input *in, unsigned long long t)
{
	struct an_thread *prev = thread_of(a, in);
	struct an_thread *next;
	unsigned int i;

	/* The task switched out ran instead of the threads waiting here. */
	for (i = 0; i < a->sum.threads && !prev; i++)
		if (a->thread[i].state == AN_WAITING &&
		    a->thread[i].cpu == in->cpu)
			tally_instead(a, c, a->thread[i].since, t);
	if (prev) {
		if (prev->state == AN_UNSEEN)
			prev->state = AN_RUNNING;
		settle(a, prev, t);
		prev->cpu = in->cpu;
		prev->woken = 0;
		if (in->sw.prev == AN_RUNNABLE) {
			prev->state = AN_WAITING;
		} else {
			prev->state = AN_SLEEPING;
			prev->sleep = in->sw.prev;
		}
	}
	next = find_thread(a, in->sw.next_pid);
	if (next) {
		if (next->state == AN_UNSEEN)
			next->state = AN_WAITING;
		/* Waited for another CPU: what ran there until now. */
		if (next->state == AN_WAITING && next->cpu != in->cpu)
			tally_instead(a, cpu_of(a, next->cpu), next->since, t);
		if (next->woken) {
			next->wakeup.delay = t - next->wakeup.at;
			note_wakeup(&a->sum, &next->wakeup);
		}
		next->late = -1;
		if (next->woken && next->due >= 0)
			note_timer_sleep(a, next, t);
		next->due = -1;
		settle(a, next, t);
		next->state = AN_RUNNING;
		next->woken = 0;
		next->cpu = in->cpu;
		c->thread_ran = 1;
	}
	set_task(c, in->sw.next_pid, in->sw.next_prio, in->sw.next_comm, t);
}

static void on_wakeup(struct an_state *a, const struct an_input *in,
		      unsigned long long t)
{
	struct an_thread *th = find_thread(a, in->wake.pid);
	struct an_wakeup *w;

	if (!th || (th->state != AN_SLEEPING && th->state != AN_UNSEEN))
		return;
	if (th->state == AN_UNSEEN) {
		th->state = AN_SLEEPING;
		th->sleep = AN_SLEEP_OTHER;
	}
	settle(a, th, t);
	th->state = AN_WAITING;
	th->woken = 1;
	th->cpu = in->wake.cpu;
	a->sum.wakeups++;
	w = &th->wakeup;
	copy(w->comm, in->comm, AN_COMM);
	w->pid = in->pid;
	w->context = in->context;
	w->cpu = in->cpu;
	w->at = t;
}

static void name_task(struct an_task *task, int pid, int prio,
		      const char *comm)
{
	task->pid = pid;
	task->prio = prio;
	copy(task->comm, comm, AN_COMM);
}

/*
 * Task pid's wait record; made if asked, in a free slot or in place of the
 * one whose wait ended first. Idle tasks (pid 0) have none.
 */
static struct an_wait *wait_of(struct an_state *a, int pid, int make)
{
	struct an_wait *w, *free = 0, *old = 0;
	unsigned int i;

	if (pid <= 0)
		return 0;
	for (i = 0; i < AN_TASKS; i++) {
		w = &a->wait[i];
		if (!w->used) {
			if (!free)
				free = w;
		} else if (w->task.pid == pid) {
			return w;
		} else if (!w->waiting && (!old || w->to < old->to)) {
			old = w;
		}
	}
	w = free ? free : old;
	if (!make || !w)
		return 0;
	*w = (struct an_wait){ .used = 1 };
	name_task(&w->task, pid, -1, "");
	return w;
}

/* The kth run on CPU c, the task on it now last, up to until. */
static const struct an_run *run_at(const struct an_cpu *c, unsigned int k,
				   struct an_run *now, unsigned long long until)
{
	if (k < AN_RUNS)
		return &c->runs[k];
	if (!c->seen)
		return 0;
	name_task(&now->task, c->pid, c->prio, c->comm);
	now->from = c->since;
	now->to = until;
	return now;
}

static unsigned long long overlap(const struct an_run *r,
				  unsigned long long from,
				  unsigned long long to)
{
	from = later(from, r->from);
	to = r->to < to ? r->to : to;
	return to > from ? to - from : 0;
}

/* The task other than the waiter and idle that ran longest in its wait. */
static void find_blocker(struct an_state *a, struct an_wait *w)
{
	const struct an_cpu *c = cpu_of(a, w->cpu);
	const struct an_run *r, *q;
	struct an_run now_r, now_q;
	unsigned long long ns;
	unsigned int i, j;

	w->blocked = 0;
	for (i = 0; c && i <= AN_RUNS; i++) {
		r = run_at(c, i, &now_r, w->to);
		if (!r || r->task.pid <= 0 || r->task.pid == w->task.pid ||
		    !overlap(r, w->from, w->to))
			continue;
		/* Each task once: its runs in the wait summed at the first. */
		for (j = 0, ns = 0; j <= AN_RUNS; j++) {
			q = run_at(c, j, &now_q, w->to);
			if (!q || q->task.pid != r->task.pid ||
			    !overlap(q, w->from, w->to))
				continue;
			if (j < i)
				break;
			ns += overlap(q, w->from, w->to);
		}
		if (j > AN_RUNS && ns > w->blocked) {
			w->blocked = ns;
			w->blocker = r->task;
		}
	}
}

/*
 * Task w's wait to run just ended: if it owns a lock a thread waits for,
 * what ran meanwhile held the lock up. The longest such hold-up is kept.
 */
static void note_owner_wait(struct an_state *a, const struct an_wait *w)
{
	struct an_lock_wait *l;
	struct an_wait within;
	unsigned int i;

	for (i = 0; i < a->sum.threads; i++) {
		l = &a->thread[i].lock;
		if (!l->open || l->found == AN_OWNER_NONE ||
		    l->owner.pid != w->task.pid || w->to <= l->from)
			continue;
		within = *w;
		within.from = later(w->from, l->from);
		find_blocker(a, &within);
		if (within.blocked > l->owner_blocked) {
			l->owner_blocked = within.blocked;
			l->owner_blocker = within.blocker;
			l->owner_from = within.from;
			l->owner_to = within.to;
		}
	}
}

/* Task w's latest wait. */
static void latest_hold(const struct an_wait *w, struct an_hold *h)
{
	*h = (struct an_hold){ w->task, w->blocker, w->from, w->to,
			       w->blocked };
}

/*
 * Running task w wakes woken from sleep: the chain behind the wakeup is
 * w's wait that held it up longest since it was last woken (a softirq
 * thread preempted for a moment after a long wait woke the next late for
 * the long one), else its latest since then, and the chain behind w's own
 * wakeup. Kept now: w may sleep, and be woken again, before woken runs.
 * The chain stops at a waker that had not waited.
 */
static void note_wakers(const struct an_wait *w, struct an_wait *woken)
{
	unsigned int k;

	woken->nby = 0;
	if (!w)
		return;
	if (w->worst.blocked)
		woken->by[0] = w->worst;
	else if (!w->waiting && w->to && w->to > w->slept)
		latest_hold(w, &woken->by[0]);
	else
		return;
	woken->by[0].task = w->task;	/* its name and priority now */
	for (k = 0; k < w->nby && k + 1 < AN_CHAIN; k++)
		woken->by[k + 1] = w->by[k];
	woken->nby = k + 1;
}

/*
 * A thread's wait just ended: it and the wakers behind its last wakeup,
 * as long as their waits ended after it went to sleep.
 */
static void follow_wakers(struct an_state *a, const struct an_wait *w,
			  long long late)
{
	struct an_cause *cause = &a->sum.cause;
	struct an_hold chain[AN_CHAIN + 1];
	unsigned int n, k, i;

	latest_hold(w, &chain[0]);
	for (n = 1; n <= w->nby && w->by[n - 1].to > w->slept; n++)
		chain[n] = w->by[n - 1];
	for (k = 0; k < n; k++) {
		if (chain[k].blocked <= cause->ns)
			continue;
		cause->ns = chain[k].blocked;
		cause->late = late;
		cause->blocker = chain[k].blocker;
		cause->by_lock = 0;
		cause->steps = k;
		for (i = 0; i <= k; i++) {
			cause->chain[i] = chain[i].task;
			cause->from[i] = chain[i].from;
			cause->to[i] = chain[i].to;
		}
	}
}

/* The task on CPU c ran until t: kept in its ring. */
static void push_run(struct an_cpu *c, unsigned long long t)
{
	struct an_run *r = &c->runs[c->run % AN_RUNS];

	if (!c->seen)
		return;
	c->run++;
	name_task(&r->task, c->pid, c->prio, c->comm);
	r->from = c->since;
	r->to = t;
}

/* Each task's waits, at a switch (after on_switch). */
static void note_waits(struct an_state *a, const struct an_input *in,
		       unsigned long long t)
{
	struct an_wait *prev = wait_of(a, in->pid, 1);
	struct an_wait *next = wait_of(a, in->sw.next_pid, 1);
	struct an_thread *th;
	int first_seen;

	if (prev) {
		copy(prev->task.comm, in->comm, AN_COMM);
		prev->waiting = in->sw.prev == AN_RUNNABLE;
		if (prev->waiting) {
			prev->from = t;
			prev->cpu = in->cpu;
		} else {
			prev->slept = t;
			prev->worst.blocked = 0;
		}
	}
	if (!next)
		return;
	/*
	 * A task switched in with no event of the window's before it was
	 * runnable from the window's start, where the window's wakeups are
	 * recorded to tell.
	 */
	first_seen = !next->task.comm[0] && !next->waiting;
	name_task(&next->task, in->sw.next_pid, in->sw.next_prio,
		  in->sw.next_comm);
	if (first_seen && a->wakeups) {
		next->waiting = 1;
		next->from = 0;
		next->cpu = in->cpu;
	}
	if (!next->waiting)
		return;
	next->waiting = 0;
	next->to = t;
	find_blocker(a, next);
	if (next->blocked > next->worst.blocked)
		latest_hold(next, &next->worst);
	note_owner_wait(a, next);
	th = find_thread(a, in->sw.next_pid);
	if (th)
		follow_wakers(a, next, th->late);
}

/* A wakeup of a task neither running nor waiting starts its wait. */
static void start_wait(struct an_state *a, const struct an_input *in,
		       unsigned long long t)
{
	struct an_wait *w = wait_of(a, in->wake.pid, 1);
	unsigned int i;

	if (!w || w->waiting)
		return;
	for (i = 0; i < a->ncpus; i++)
		if (a->cpu[i].seen && a->cpu[i].pid == in->wake.pid)
			return;
	w->waiting = 1;
	w->from = t;
	w->cpu = in->wake.cpu;
	note_wakers(in->context == AN_IN_TASK && in->pid > 0 ?
		    wait_of(a, in->pid, 0) : 0, w);
}

/*
 * A thread's wait for a lock starts. A second start for the same lock (a
 * mutex's spin, then its sleep) only adds an owner the first did not
 * name; a lock contended within a futex's wait counts in that wait.
 */
static void start_lock_wait(struct an_state *a, struct an_thread *th,
			    const struct an_input *in, unsigned char type,
			    unsigned long id, unsigned long long t)
{
	struct an_lock_wait *l = &th->lock;
	const struct an_wait *w;

	if (l->open && (l->id != id || l->type == AN_LOCK_FUTEX_PI))
		return;
	if (!l->open) {
		*l = (struct an_lock_wait){ .open = 1, .type = type, .id = id,
					    .from = t, .boost_from = -1,
					    .boost_to = -1 };
		w = wait_of(a, in->pid, 0);
		name_task(&l->thread, in->pid, w ? w->task.prio : -1, in->comm);
		name_task(&l->owner, -1, -1, "");
		name_task(&l->releaser, -1, -1, "");
	}
	if (type != AN_LOCK_FUTEX_PI && in->lock.owner > 0 &&
	    l->found == AN_OWNER_NONE) {
		name_task(&l->owner, in->lock.owner, in->lock.owner_prio,
			  in->lock.owner_comm);
		l->found = AN_OWNER_FIELD;
	}
}

/* The thread's lock wait ends: counted, and weighed as the cause. */
static void end_lock_wait(struct an_state *a, struct an_thread *th,
			  unsigned long long t)
{
	struct an_lock_wait *l = &th->lock;
	struct an_cause *cause = &a->sum.cause;
	const struct an_wait *w;
	int same;

	if (!l->open)
		return;
	l->open = 0;
	l->ns = t - l->from;
	/* The thread's priority, if it first ran in the window since. */
	w = wait_of(a, l->thread.pid, 0);
	if (l->thread.prio < 0 && w)
		l->thread.prio = w->task.prio;
	if (l->found == AN_OWNER_NONE && l->type == AN_LOCK_FUTEX_PI &&
	    l->releaser.pid > 0) {
		l->owner = l->releaser;
		l->found = AN_OWNER_RELEASE;
	}
	a->sum.lock_waits++;
	a->sum.lock_ns += l->ns;
	if (l->ns > a->sum.lock.ns)
		a->sum.lock = *l;
	/*
	 * A chain of wakers found for this very wait (its owner's wakeup of
	 * it) is told as the lock's: the owner's wait may have begun before
	 * the lock's, and so be the longer.
	 */
	same = !cause->by_lock && cause->ns &&
	       cause->chain[0].pid == l->thread.pid &&
	       cause->to[0] > l->from && cause->to[0] <= t;
	if ((l->ns <= cause->ns && !same) ||
	    (l->found == AN_OWNER_NONE && l->releaser.pid <= 0))
		return;
	cause->ns = l->ns;
	cause->late = -1;
	cause->by_lock = 1;
	cause->lock = *l;
	cause->blocker = l->found != AN_OWNER_NONE ? l->owner : l->releaser;
	cause->steps = 0;
	cause->chain[0] = l->thread;
}

/*
 * A thread's contention events, and the boosts it gives by priority
 * inheritance while it waits: the first names the owner if the lock did
 * not.
 */
static void on_lock(struct an_state *a, struct an_thread *th,
		    const struct an_input *in, unsigned long long t)
{
	struct an_lock_wait *l;

	if (!th || in->context != AN_IN_TASK)
		return;
	l = &th->lock;
	if (in->kind == AN_LOCK_WAIT) {
		start_lock_wait(a, th, in, in->lock.type, in->lock.id, t);
	} else if (in->kind == AN_LOCK_DONE) {
		if (l->open && l->type != AN_LOCK_FUTEX_PI &&
		    l->id == in->lock.id)
			end_lock_wait(a, th, t);
	} else if (l->open && in->boost.to < in->boost.from) {
		if (l->found == AN_OWNER_NONE) {
			name_task(&l->owner, in->boost.pid, in->boost.from,
				  in->boost.comm);
			l->found = AN_OWNER_BOOST;
		}
		if (in->boost.pid != l->owner.pid)
			return;
		if (l->boost_from < 0)
			l->boost_from = in->boost.from;
		l->boost_to = in->boost.to;
	}
}

/* A task woke a thread waiting for a lock: the lock's release. */
static void note_release(struct an_state *a, const struct an_input *in)
{
	struct an_thread *th = find_thread(a, in->wake.pid);
	const struct an_wait *w;

	if (!th || !th->lock.open || in->context != AN_IN_TASK || in->pid <= 0)
		return;
	w = wait_of(a, in->pid, 0);
	name_task(&th->lock.releaser, in->pid, w ? w->task.prio : -1,
		  in->comm);
}

/* Handlers that ran on a thread's time, on its CPU. */
static void on_handler(struct an_state *a, struct an_cpu *c,
		       const struct an_input *in, int on_thread,
		       unsigned long long t)
{
	int soft = in->kind == AN_SOFTIRQ_ENTRY || in->kind == AN_SOFTIRQ_EXIT;
	struct an_handler *h = soft ? &c->softirq : &c->hardirq;
	unsigned long long ns;

	if (in->kind == AN_HARDIRQ_ENTRY || in->kind == AN_SOFTIRQ_ENTRY) {
		h->on_thread = (unsigned char)on_thread;
		h->at = t;
		copy(h->name, in->handler, AN_NAME);
		return;
	}
	if (!h->on_thread)
		return;
	h->on_thread = 0;
	ns = t - h->at;
	tally(&a->sum.handlers, h->name, -1, 0, 1, ns);
	if (soft) {
		a->sum.softirqs++;
		a->sum.softirq_ns += ns;
	} else {
		a->sum.hardirqs++;
		a->sum.hardirq_ns += ns;
	}
}

static void on_syscall(struct an_state *a, struct an_thread *th,
		       const struct an_input *in, unsigned long long t)
{
	if (in->kind == AN_SYSCALL) {
		th->sys_nr = in->sys.nr;
		th->sys_name = in->sys.name;
		th->sys_since = t;
		if (in->sys.futex_pi)
			start_lock_wait(a, th, in, AN_LOCK_FUTEX_PI,
					in->sys.futex_pi, t);
		return;
	}
	if (th->lock.open && th->lock.type == AN_LOCK_FUTEX_PI)
		end_lock_wait(a, th, t);
	if (th->sys_nr == in->sys.nr) {
		tally(&a->sum.syscalls, th->sys_name, -1, 0, 1,
		      t - th->sys_since);
		th->sys_nr = -1;
	}
}

static void end_stretch(struct an_cpu *c, int k, unsigned long long until)
{
	struct an_stretch *s = &c->off[k];

	s->open = 0;
	if (until - s->at > c->longest[k].ns) {
		c->longest[k].ns = until - s->at;
		c->longest[k].ip = s->ip;
		c->longest[k].origin = s->origin;
	}
}

/*
 * Stretches with interrupts off and preemption off on a CPU, as far as
 * events show them: from an event with the flag to the last event of the
 * same task with it, a switch ending it. Not the idle task's, which runs
 * with preemption off.
 */
static void on_flags(struct an_cpu *c, const struct an_input *in,
		     unsigned long long t)
{
	int off[AN_OFF_KINDS] = { in->irqs_off, in->preempt_off };
	int hard = in->context == AN_IN_HARDIRQ;
	int k;

	/*
	 * An interrupt came, so interrupts were on before it: its handler is
	 * a stretch of its own, to its exit. Preemption is left to the
	 * interrupted context.
	 */
	if (in->kind == AN_HARDIRQ_ENTRY && c->off[AN_IRQS_OFF].open)
		end_stretch(c, AN_IRQS_OFF, c->off[AN_IRQS_OFF].last);
	for (k = 0; k < AN_OFF_KINDS; k++) {
		struct an_stretch *s = &c->off[k];

		if (k == AN_PREEMPT_OFF && hard)
			break;
		off[k] = off[k] && in->pid != 0;
		if (s->open && (!off[k] || in->pid != s->pid))
			end_stretch(c, k, s->last);
		if (!off[k])
			continue;
		if (!s->open) {
			s->open = 1;
			s->pid = in->pid;
			s->at = t;
			s->ip = in->kind == AN_FUNCTION ? in->ip : 0;
			s->origin = in->origin;
		}
		s->last = t;
		if (in->kind == AN_SWITCH ||
		    (k == AN_IRQS_OFF && in->kind == AN_HARDIRQ_EXIT))
			end_stretch(c, k, t);
	}
}

void an_begin(struct an_state *a, struct an_cpu *cpus, unsigned int ncpus,
	      int opener, unsigned long long length, int wakeups)
{
	unsigned int i;

	*a = (struct an_state){ 0 };
	for (i = 0; i < ncpus; i++)
		cpus[i] = (struct an_cpu){ 0 };
	a->cpu = cpus;
	a->ncpus = ncpus;
	a->wakeups = wakeups;
	a->sum.opener = opener;
	a->sum.length = length;
	a->sum.cause.late = -1;
}

void an_feed(struct an_state *a, const struct an_input *in)
{
	struct an_cpu *c = cpu_of(a, in->cpu);
	struct an_thread *th;
	unsigned long long t;

	if (!c)
		return;
	/* Another CPU's clock may lag: times within the window. */
	t = in->time < 0 ? 0 : (unsigned long long)in->time;
	if (t > a->sum.length)
		t = a->sum.length;
	switch (in->kind) {
	case AN_SWITCH:
		/* A task that ran from before the window: its priority now. */
		if (c->seen && c->pid == in->pid && c->prio < 0)
			c->prio = in->sw.prev_prio;
		push_run(c, t);
		on_switch(a, c, in, t);
		note_waits(a, in, t);
		break;
	case AN_WAKEUP:
		start_wait(a, in, t);
		on_wakeup(a, in, t);
		note_release(a, in);
		break;
	case AN_OTHER:
		break;
	default:
		th = thread_of(a, in);
		if (th && th->state == AN_UNSEEN) {
			th->state = AN_RUNNING;
			th->cpu = in->cpu;
			c->thread_ran = 1;
		}
		if (in->kind == AN_TIMER_START || in->kind == AN_TIMER_EXPIRE)
			on_timer(a, th, in, t);
		else if (in->kind >= AN_LOCK_WAIT)
			on_lock(a, th, in, t);
		else if (in->kind >= AN_HARDIRQ_ENTRY)
			on_handler(a, c, in, th != 0, t);
		else if (th && in->kind != AN_FUNCTION)
			on_syscall(a, th, in, t);
	}
	if (!c->seen)
		set_task(c, in->pid, -1, in->comm, 0);
	on_flags(c, in, t);
}

/* The longest calls first, the earlier entry of two alike. */
static int longer(const struct an_call *a, unsigned long long ns,
		  unsigned int index)
{
	return ns > a->ns || (ns == a->ns && index < a->index);
}

void an_feed_calls(struct an_state *a, const struct cg_call *calls,
		   unsigned int first)
{
	struct an_call *top = a->sum.call;
	unsigned int i;
	int k;

	for (i = first; i != CG_NONE; i = calls[i].next_closed) {
		const struct cg_call *c = &calls[i];
		unsigned long long ns = c->end - c->start;

		if (!c->is_call || c->tgid != a->sum.opener ||
		    c->stack != CG_TASK || !ns || (c->flags & CG_BOUND) ||
		    (top[AN_TOP_CALLS - 1].ns &&
		     !longer(&top[AN_TOP_CALLS - 1], ns, i)))
			continue;
		for (k = AN_TOP_CALLS - 1;
		     k > 0 && (!top[k - 1].ns || longer(&top[k - 1], ns, i));
		     k--)
			top[k] = top[k - 1];
		top[k].ip = c->ip;
		top[k].ns = ns;
		top[k].self = ns > (unsigned long long)c->child_ns ?
			      ns - c->child_ns : 0;
		top[k].index = i;
	}
}

void an_end(struct an_state *a)
{
	struct an_summary *sum = &a->sum;
	struct an_thread *th;
	struct an_cpu *c;
	unsigned int i;
	int k;

	for (i = 0; i < sum->threads; i++) {
		th = &a->thread[i];
		if (th->state == AN_UNSEEN)
			th->state = AN_RUNNING;
		if (th->state == AN_WAITING)
			tally_instead(a, cpu_of(a, th->cpu), th->since,
				      sum->length);
		settle(a, th, sum->length);
		if (th->sys_nr >= 0)
			tally(&sum->syscalls, th->sys_name, -1, 0, 1,
			      sum->length - th->sys_since);
		end_lock_wait(a, th, sum->length);
	}
	for (i = 0; i < a->ncpus; i++) {
		c = &a->cpu[i];
		for (k = 0; k < AN_OFF_KINDS; k++) {
			if (c->off[k].open)
				end_stretch(c, k, c->off[k].last);
			if (c->thread_ran && c->longest[k].ns > sum->off[k].ns) {
				sum->off[k] = c->longest[k];
				sum->off[k].cpu = (int)i;
			}
		}
	}
	rank(&sum->instead);
	rank(&sum->handlers);
	rank(&sum->syscalls);
}

static unsigned int add_span(const struct an_state *a, struct an_span *s,
			     unsigned char kind, const struct an_task *task,
			     const struct an_task *other,
			     unsigned long long from, unsigned long long to)
{
	unsigned int i;

	s->kind = kind;
	s->task = *task;
	s->other = *other;
	s->tgid = task->pid;
	for (i = 0; i < a->sum.threads; i++)
		if (a->thread[i].pid == task->pid)
			s->tgid = a->sum.opener;
	s->from = from;
	s->to = to;
	return 1;
}

/*
 * A hold-up: the blocker ran while the chain's last task waited, and each
 * task before it waited for the next, its waker. A lock: the thread waited
 * while the owner held it, and the owner may have waited behind another.
 */
unsigned int an_cause_spans(const struct an_state *a, struct an_span *spans)
{
	const struct an_cause *c = &a->sum.cause;
	const struct an_lock_wait *l = &c->lock;
	unsigned int n = 0, k = c->steps;

	if (!c->ns)
		return 0;
	if (c->by_lock) {
		n += add_span(a, &spans[n], AN_SPAN_LOCK_WAIT, &l->thread,
			      &c->blocker, l->from, l->from + l->ns);
		if (l->found != AN_OWNER_NONE)
			n += add_span(a, &spans[n], AN_SPAN_LOCK_HELD,
				      &l->owner, &l->thread, l->from,
				      l->from + l->ns);
		if (!l->owner_blocked)
			return n;
		n += add_span(a, &spans[n], AN_SPAN_WAITED, &l->owner,
			      &l->owner_blocker, l->owner_from, l->owner_to);
		return n + add_span(a, &spans[n], AN_SPAN_HELD_UP,
				    &l->owner_blocker, &l->owner,
				    l->owner_from, l->owner_to);
	}
	n += add_span(a, &spans[n], AN_SPAN_WAITED, &c->chain[k], &c->blocker,
		      c->from[k], c->to[k]);
	n += add_span(a, &spans[n], AN_SPAN_HELD_UP, &c->blocker, &c->chain[k],
		      c->from[k], c->to[k]);
	while (k-- > 0)
		n += add_span(a, &spans[n], AN_SPAN_WOKEN_LATE, &c->chain[k],
			      &c->chain[k + 1], c->from[k + 1], c->to[k]);
	return n;
}

const struct an_summary *an_figures(const struct an_state *a)
{
	return &a->sum;
}

const struct an_tally *an_top(const struct an_list *l, int k)
{
	return k >= 0 && k < AN_TOP && l->top[k] >= 0 ?
	       &l->entry[l->top[k]] : 0;
}
