/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Differences between the kernel versions and architectures the tracer
 * builds on, each a named feature chosen by version range or architecture
 * here and nowhere else. Known to build on 6.1, 6.12 and 7.2, generic and
 * PREEMPT_RT, for x86_64 and arm64.
 */
#ifndef VORMEK_TRACER_COMPAT_H
#define VORMEK_TRACER_COMPAT_H

#include <linux/ftrace.h>
#include <linux/kernel.h>
#include <linux/bug.h>
#include <linux/mutex.h>
#include <linux/preempt.h>
#include <linux/rtmutex.h>
#include <linux/rwbase_rt.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/sched/task_stack.h>
#include <linux/string.h>
#include <linux/sysctl.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <trace/events/lock.h>

#include "event.h"

/*
 * The window markers' system call, gettimeofday, by its entry function: the
 * one ftrace can filter on, and the name the report gives as the window's
 * start and end.
 */
#if defined(CONFIG_X86_64)
#define VT_MARKER_FUNCTION "__x64_sys_gettimeofday"
#elif defined(CONFIG_ARM64)
#define VT_MARKER_FUNCTION "__arm64_sys_gettimeofday"
#else
#error "vormek_tracer builds for x86_64 and arm64 only"
#endif

/* 6.11: sysctl handlers take a const table. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 11, 0)
#define VT_CTL_TABLE const struct ctl_table
#else
#define VT_CTL_TABLE struct ctl_table
#endif

/*
 * 6.6: register_sysctl_sz() takes the table's length. Before it, the table
 * ends at an all-zero sentinel; from 6.11 on there is no sentinel. The
 * caller's table always has one spare zeroed entry, so both forms work.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 6, 0)
#define vt_register_sysctl(path, table, n) register_sysctl_sz(path, table, n)
#else
#define vt_register_sysctl(path, table, n) register_sysctl(path, table)
#endif

/*
 * Tracepoint probes: until 7.0 the kernel calls them with preemption off;
 * from 7.0 in an SRCU section, preemptible, and the system-call
 * tracepoints so from 6.13 (they may fault). A probe that may run
 * preemptible disables preemption itself, as ftrace's own event probes do
 * there, so that it stays on one CPU's buffer and the depth it records
 * (less the one level a probe runs at) is ftrace's. Where the kernel
 * should have disabled it, a probe that runs preemptible says so once.
 */
#define VT_PROBES_PREEMPTIBLE \
	(LINUX_VERSION_CODE >= KERNEL_VERSION(7, 0, 0))
#define VT_SYSCALL_PROBES_PREEMPTIBLE \
	(LINUX_VERSION_CODE >= KERNEL_VERSION(6, 13, 0))

static __always_inline void vt_probe_begin(bool kernel_preemptible)
{
	if (kernel_preemptible)
		preempt_disable_notrace();
	else
		/* Preemptible: no lock is held, so printing is safe here. */
		WARN_ONCE(preemptible(),
			  "vormek_tracer: a tracepoint probe ran with preemption on\n");
}

static __always_inline void vt_probe_end(bool kernel_preemptible)
{
	if (kernel_preemptible)
		preempt_enable_notrace();
}

/*
 * The preemption model as ftrace's latency header names it. From 6.15 the
 * kernel spells it with preempt_model_str(), which modules cannot call: its
 * rules are rebuilt here ("PREEMPT(lazy)" on a dynamic kernel, "PREEMPTLAZY",
 * "PREEMPT_{RT,(full)}", "VOLUNTARY", "NONE"). Before, one word, which
 * named neither lazy preemption nor a dynamic mode.
 */
static inline void vt_preempt_model(char *buf, size_t n)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 15, 0)
	bool brace = IS_ENABLED(CONFIG_PREEMPT_RT) &&
		     (IS_ENABLED(CONFIG_PREEMPT_DYNAMIC) ||
		      IS_ENABLED(CONFIG_PREEMPT_LAZY));
	const char *rt = !IS_ENABLED(CONFIG_PREEMPT_RT) ? "" :
			 brace ? "_{RT," : "_RT";
	const char *mode = preempt_model_none() ? "none" :
			   preempt_model_voluntary() ? "voluntary" :
			   preempt_model_full() ? "full" :
			   preempt_model_lazy() ? "lazy" : "undef";

	if (!IS_ENABLED(CONFIG_PREEMPT_BUILD))
		snprintf(buf, n, "%s",
			 IS_ENABLED(CONFIG_PREEMPT_VOLUNTARY_BUILD) ?
			 "VOLUNTARY" : "NONE");
	else if (IS_ENABLED(CONFIG_PREEMPT_DYNAMIC))
		snprintf(buf, n, "PREEMPT%s(%s)%s", rt, mode, brace ? "}" : "");
	else if (IS_ENABLED(CONFIG_PREEMPT_LAZY))
		snprintf(buf, n, "PREEMPT%sLAZY%s", rt, brace ? "}" : "");
	else
		snprintf(buf, n, "PREEMPT%s", rt);
#else
	snprintf(buf, n, "%s", preempt_model_none() ? "server" :
		 preempt_model_voluntary() ? "desktop" :
		 preempt_model_full() ? "preempt" :
		 preempt_model_rt() ? "preempt_rt" : "unknown");
#endif
}

/*
 * Lazy preemption's need-resched flag, which ftrace's flags column shows:
 * 6.13's (PREEMPT_LAZY, also in 6.12's PREEMPT_RT, which has
 * ARCH_HAS_PREEMPT_LAZY) with letters of its own in the need-resched
 * column. 6.1's PREEMPT_RT patches have an older lazy preemption, whose
 * ftrace shows the flag and a lazy depth in two more columns, which
 * Perfetto cannot read: the report shows its flag with 6.13's letters
 * instead. There tif_need_resched() answers for either flag.
 */
#if defined(CONFIG_PREEMPT_LAZY) && !defined(CONFIG_ARCH_HAS_PREEMPT_LAZY)
#define vt_need_resched() tif_need_resched_now()
#define vt_need_resched_lazy() tif_need_resched_lazy()
#else
#define vt_need_resched() tif_need_resched()
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 13, 0) || \
	defined(CONFIG_ARCH_HAS_PREEMPT_LAZY)
#define vt_need_resched_lazy() \
	(IS_ENABLED(CONFIG_ARCH_HAS_PREEMPT_LAZY) && \
	 tif_test_bit(TIF_NEED_RESCHED_LAZY))
#else
#define vt_need_resched_lazy() false
#endif
#endif

/*
 * 6.16: sched_process_exit also says whether the thread group died; it
 * still fires after signal->live drops.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 16, 0)
#define VT_PROCESS_EXIT_PROTO struct task_struct *task, bool group_dead
#else
#define VT_PROCESS_EXIT_PROTO struct task_struct *task
#endif

/*
 * hrtimer_expire_entry's time: a pointer to it on 6.1 and 6.12, the time
 * itself on 7.2.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(7, 0, 0)
#define VT_HRTIMER_EXPIRE_PROTO struct hrtimer *timer, ktime_t now
#define VT_HRTIMER_NOW(now) (now)
#else
#define VT_HRTIMER_EXPIRE_PROTO struct hrtimer *timer, ktime_t *now
#define VT_HRTIMER_NOW(now) (*(now))
#endif

/*
 * 7.0: system_unbound_wq is deprecated, with a warning in the kernel log
 * at each use, for system_dfl_wq (6.17).
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(7, 0, 0)
#define VT_UNBOUND_WQ system_dfl_wq
#else
#define VT_UNBOUND_WQ system_unbound_wq
#endif

/*
 * A contended lock's owner as its contention_begin event finds it, where
 * the lock kind has an owner field: a mutex and a writer-held rw semaphore
 * keep the owner's task with flags in the low bits; on PREEMPT_RT every
 * sleeping lock (mutex, spinlock_t, rt_mutex) is an rt_mutex_base, and an
 * rw semaphore or rwlock_t an rwbase_rt whose writer holds its rt_mutex.
 * Spinning and per-CPU locks, reader-held semaphores and semaphores have
 * none: NULL, as when the lock is the caller's own (a writer waiting for
 * readers). Called with preemption off, so that a task read here is not
 * freed until the probe returns.
 */
#define VT_OWNER_FLAGS 0x07UL
static __always_inline struct task_struct *vt_lock_owner(void *lock,
							  unsigned int flags)
{
	unsigned long owner = 0;
	struct rt_mutex_base *rtm;

	if (flags & LCB_F_PERCPU)
		return NULL;
	if (flags & LCB_F_RT) {
		rtm = flags & (LCB_F_READ | LCB_F_WRITE) ?
		      &((struct rwbase_rt *)lock)->rtmutex : lock;
		owner = (unsigned long)READ_ONCE(rtm->owner);
	}
#ifndef CONFIG_PREEMPT_RT
	else if (flags & LCB_F_MUTEX)
		owner = atomic_long_read(&((struct mutex *)lock)->owner);
	else if ((flags & (LCB_F_READ | LCB_F_WRITE)) &&
		 !(flags & LCB_F_SPIN)) {
		owner = atomic_long_read(&((struct rw_semaphore *)lock)->owner);
		/* Bit 0: reader-owned, the field then only a hint. */
		if (owner & 1UL)
			owner = 0;
	}
#endif
	owner &= ~VT_OWNER_FLAGS;
	return (struct task_struct *)owner == current ? NULL :
	       (struct task_struct *)owner;
}

/*
 * hex_asc: 7.2's kernel.h no longer includes <linux/hex.h>, which 6.12
 * has; 6.1 has none, and its kernel.h declares hex_asc.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
#include <linux/hex.h>
#endif

/*
 * The migrate-disable depth that ftrace's flags column shows: tasks keep it
 * on SMP kernels only.
 */
static __always_inline unsigned int vt_migration_disabled(struct task_struct *t)
{
#ifdef CONFIG_SMP
	return t->migration_disabled;
#else
	return 0;
#endif
}

/*
 * The traced function's stack pointer as it was entered, which ftrace's
 * trampoline saves (x86's ftrace_caller, and arm64's, which runs before the
 * function's prologue). 6.1 keeps it in the regs on both; by 6.12 both have
 * an accessor (a macro on x86, an inline function on arm64), so the choice
 * goes by version.
 */
static __always_inline unsigned long vt_entry_sp(struct ftrace_regs *fregs)
{
	if (!fregs)
		return 0;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 6, 0)
	return ftrace_regs_get_stack_pointer(fregs);
#else
	return fregs->regs.sp;
#endif
}

/* Where the calling code runs now: a tracepoint probe's own frame. */
static __always_inline unsigned long vt_here_sp(void)
{
	return current_stack_pointer;
}

/*
 * The stack sp is on: the task's own; in an NMI (or an exception taken as
 * one, or arm64's pseudo-NMI) the exception stack; the stack of the task
 * this CPU switches to (next_stack, or 0), where x86's __switch_to runs
 * before current changes; and otherwise the CPU's interrupt stack. Neither
 * architecture exports its interrupt stacks' bounds to modules on every
 * kernel, so that one is told by exclusion.
 */
static __always_inline unsigned char vt_stack_of(unsigned long sp,
						 unsigned long next_stack)
{
	if (in_nmi())
		return EV_STACK_EXCEPTION;
	if (sp - (unsigned long)task_stack_page(current) < THREAD_SIZE)
		return EV_STACK_TASK;
	if (next_stack && sp - next_stack < THREAD_SIZE)
		return EV_STACK_NEXT_TASK;
	return EV_STACK_IRQ;
}

/*
 * Direct calls, read from kernel text at report time: x86_64's "call
 * rel32" (E8, five bytes at any address), arm64's "bl" (one aligned word).
 */
#if defined(CONFIG_X86_64)
#define VT_CALL_SIZE 5
#define VT_CALL_ALIGN 1
#else
#define VT_CALL_SIZE 4
#define VT_CALL_ALIGN 4
#endif

/*
 * The target of the direct call whose bytes at addr are insn, or 0; with
 * jumps, of a direct jump too (a tail call: x86_64's "jmp rel32", E9;
 * arm64's "b").
 */
static inline unsigned long vt_direct_branch(const u8 *insn,
					     unsigned long addr, bool jumps)
{
#if defined(CONFIG_X86_64)
	s32 rel;

	if (insn[0] != 0xe8 && (!jumps || insn[0] != 0xe9))
		return 0;
	memcpy(&rel, insn + 1, sizeof(rel));
	return addr + VT_CALL_SIZE + (long)rel;
#else
	__le32 word;
	u32 op;

	memcpy(&word, insn, sizeof(word));
	op = le32_to_cpu(word);
	if ((op & 0xfc000000) != 0x94000000 &&
	    (!jumps || (op & 0xfc000000) != 0x14000000))
		return 0;
	/* imm26, in words, sign-extended. */
	return addr + (unsigned long)((long)(s32)(op << 6) >> 4);
#endif
}

static inline unsigned long vt_direct_call(const u8 *insn, unsigned long addr)
{
	return vt_direct_branch(insn, addr, false);
}

/*
 * The function the direct call that returns to ret calls, or 0 for an
 * indirect call or text that cannot be read.
 */
static inline unsigned long vt_call_target(unsigned long ret)
{
	u8 insn[VT_CALL_SIZE];

	if (copy_from_kernel_nofault(insn, (void *)(ret - VT_CALL_SIZE),
				     sizeof(insn)))
		return 0;
	return vt_direct_call(insn, ret - VT_CALL_SIZE);
}

/*
 * Whether the code at a function's start (VT_START_SIZE bytes) is ftrace's
 * patch site, which only traced functions have: x86_64's five-byte call
 * or nop, arm64's "mov x9, x30", each after the branch target mark.
 */
#define VT_START_SIZE 9

static inline bool vt_traced_start(const u8 *code)
{
#if defined(CONFIG_X86_64)
	static const u8 endbr64[] = { 0xf3, 0x0f, 0x1e, 0xfa };
	static const u8 nop5[] = { 0x0f, 0x1f, 0x44, 0x00, 0x00 };

	if (!memcmp(code, endbr64, sizeof(endbr64)))
		code += sizeof(endbr64);
	return code[0] == 0xe8 || !memcmp(code, nop5, sizeof(nop5));
#else
	__le32 word[2];
	u32 op;

	memcpy(word, code, sizeof(word));
	op = le32_to_cpu(word[0]);
	if (op == 0xd503245f)	/* bti c */
		op = le32_to_cpu(word[1]);
	return op == 0xaa1e03e9;
#endif
}

/*
 * x86's interrupt vectors served without irq_handler_entry, each with an
 * _entry and an _exit tracepoint taking the vector number. arm64 has none:
 * its timer and IPIs are per-CPU interrupts that irq_handler_entry sees.
 */
#ifdef CONFIG_X86_LOCAL_APIC
#include <asm/trace/irq_vectors.h>
#define VT_VECTOR_EVENTS(X) \
	X(local_timer) X(reschedule) X(call_function) \
	X(call_function_single) X(irq_work)
#else
#define VT_VECTOR_EVENTS(X)
#endif
#define VT_VECTOR_ENUM(v) VT_VECTOR_##v,
enum vt_vector { VT_VECTOR_EVENTS(VT_VECTOR_ENUM) VT_VECTORS };

#endif
