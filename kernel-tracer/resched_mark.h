/* SPDX-License-Identifier: GPL-2.0 */
/*
 * ftrace's need-resched letter in its flags column: plain C with no kernel
 * headers, shared by format.c and a user-space test. From the task's flag,
 * its lazy flag (6.13's lazy preemption) and the CPU's preempt-count bit,
 * as trace_print_lat_fmt() prints them.
 */
#ifndef VORMEK_TRACER_RESCHED_MARK_H
#define VORMEK_TRACER_RESCHED_MARK_H

static inline char resched_mark(int need, int lazy, int preempt)
{
	static const char mark[2][2][2] = {
		/* need 0: lazy 0 (preempt 0, 1), lazy 1 (preempt 0, 1) */
		{ { '.', 'p' }, { 'l', 'L' } },
		/* need 1 */
		{ { 'n', 'N' }, { 'b', 'B' } },
	};

	return mark[!!need][!!lazy][!!preempt];
}

#endif
