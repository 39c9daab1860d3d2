// Opens one trace window with the gettimeofday markers, sleeps inside it and
// closes it, so the guest scenarios can exercise the tracer's knobs without
// vormek resetting them. Prints its pid first, then the time from before
// its start marker to after its end marker (a re-arming start marker adds
// its cost). The clock is read outside the window: in the emulator the vDSO
// falls back to a system call.
//
//   vm_window [MILLISECONDS]   (default 20)
//   vm_window open MILLISECONDS   start marker only, then sleep and exit
//   vm_window close               end marker only
//   vm_window thread MILLISECONDS a window opened and closed by a second
//                                 thread, not the process's leader
//   vm_window gettimeofday        an ordinary gettimeofday(&tv, NULL), which
//                                 is no marker, by syscall() past the vDSO
//   vm_window poll MILLISECONDS   poll() preempt_max_latency for a change:
//                                 prints "polling", then "event VALUE" or
//                                 "timeout", then "waited MS ms"
//   vm_window calls ROUNDS        waits for a line on stdin, then opens a
//                                 window around ROUNDS rounds of 1 ms
//                                 clock_nanosleep, getppid, and a 1-byte
//                                 write and read through a pipe
//   vm_window preempted MILLISECONDS
//                                 as SCHED_FIFO 10 on CPU 1: a window that
//                                 sleeps MILLISECONDS, then waits 1.5 times
//                                 as long behind a child
//                                 "busy" (SCHED_FIFO 50, CPU 1) that looks
//                                 from 3/4 of the sleep and spins 1.5 times
//                                 it after seeing it woken; prints "busy PID"
//   vm_window held MILLISECONDS   on CPU 0: a window that waits in a pipe
//                                 for a child "waker" (CPU 1) that sleeps
//                                 MILLISECONDS, then writes to it, while a
//                                 child "busy" (SCHED_FIFO 50, CPU 1) spins
//                                 from half the sleep to twice it; prints
//                                 "busy PID", then "held US": busy's end
//                                 less the sleep's
//   vm_window mutex MILLISECONDS  as SCHED_FIFO 10 on CPU 0: a window that
//                                 reads 1 byte from a file a child
//                                 "holder" (CPU 1) is reading a page from
//                                 through the same open file, so waits for
//                                 the file's position lock, while a child
//                                 "busy" (SCHED_FIFO 50, CPU 1) keeps
//                                 the holder from running until
//                                 MILLISECONDS after the read began;
//                                 prints "holder PID", "busy PID", then
//                                 "waited US": the 1-byte read's time
//   vm_window pi MILLISECONDS     as SCHED_FIFO 10 on CPU 0: a window that
//                                 locks a priority-inheritance mutex a
//                                 child "holder" (CPU 1) holds for
//                                 MILLISECONDS; prints "holder PID", then
//                                 "waited US": the lock's time
//   vm_window loop COUNT          COUNT windows, each around a 1 ms sleep
//   vm_window spin MILLISECONDS   a window that spins without system calls,
//                                 about MILLISECONDS (counted, not timed)
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void sleep_ms(long ms) {
    usleep(static_cast<useconds_t>(ms * 1000));
}

// The knob's value, read from its start.
long read_value(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    return n > 0 ? std::strtol(text, nullptr, 10) : -1;
}

int poll_max_latency(long ms) {
    const int fd = open("/proc/sys/kernel/preempt_max_latency", O_RDONLY);
    if (fd < 0 || read_value(fd) < 0) {
        std::perror("preempt_max_latency");
        return 1;
    }
    if (std::printf("polling\n") < 0 || std::fflush(stdout) != 0) {
        return 1;
    }
    pollfd p{fd, POLLPRI, 0};
    const long long before = now_ns();
    const int ready = poll(&p, 1, static_cast<int>(ms));
    const long long waited_ms = (now_ns() - before) / 1000000;
    if (ready > 0) {
        std::printf("event %ld\n", read_value(fd));
    } else {
        std::printf("timeout\n");
    }
    std::printf("waited %lld ms\n", waited_ms);
    close(fd);
    return ready < 0 ? 1 : 0;
}

// The window of "thread": start marker, sleep, end marker.
void *window_thread(void *ms) {
    syscall(SYS_gettimeofday, nullptr, 1L);
    sleep_ms(*static_cast<long *>(ms));
    syscall(SYS_gettimeofday, nullptr, nullptr);
    return nullptr;
}

// On one CPU; SCHED_FIFO at priority, if one is given.
void pin(int cpu, int priority = 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    const sched_param param{priority};
    if (sched_setaffinity(0, sizeof(cpus), &cpus) != 0 ||
        (priority > 0 && sched_setscheduler(0, SCHED_FIFO, &param) != 0)) {
        std::perror("pin");
        std::exit(1);
    }
}

void pin_fifo(int priority) {
    pin(1, priority);
}

void sleep_until(long long ns) {
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

// The opener's state letter and its voluntary switches so far, from
// /proc/PID/status ('?' and -1 where unreadable).
struct look {
    char state;
    long slept;
};
look look_at(int fd) {
    char text[4096] = {};
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    const char *const state = n > 0 ? std::strstr(text, "\nState:\t") : nullptr;
    const char *const slept = n > 0 ? std::strstr(text, "\nvoluntary_ctxt_switches:\t") : nullptr;
    return look{state != nullptr ? state[8] : '?',
                slept != nullptr ? std::strtol(slept + 26, nullptr, 10) : -1};
}

// Spins a little between looks at the clock or the opener: each look is a
// system call in the emulator, an event in the window.
void spin_a_while() {
    for (int i = 0; i < 10000; ++i) {
        asm volatile("" ::: "memory");
    }
}

// The busy child starts looking at 3/4 of the opener's sleep. Once the
// opener has slept since its window opened (its voluntary switches, which
// it passes on before opening the window, have risen), busy stays on the
// CPU, where the opener's timer interrupt comes; before that it sleeps
// 1 ms between looks, so that an opener held up on its way to the sleep
// gets there (a stalled emulator kept one 25 ms from its window's start, past
// its sleep's due time). Seeing it risen and the opener runnable, woken,
// busy spins 1.5 times the sleep more: the opener waits that long, unable
// to run beside busy on their one CPU. The count, not one look's S then R,
// tells the sleep: a debug kernel's read of the state took 19 ms once, the
// whole wakeup inside it. The opener sets the time only once the child is
// ready, and the child gives up (status 1) if it has not seen the wakeup
// 10 s after the window opened: a child that looked only once the opener
// was in waitpid() would otherwise spin forever, each waiting on the other.
int preempted(long ms) {
    int go[2];
    int ready[2];
    if (pipe(go) != 0 || pipe(ready) != 0) {
        return 1;
    }
    const pid_t opener = getpid();
    const pid_t busy = fork();
    if (busy == 0) {
        close(go[1]);
        close(ready[0]);
        prctl(PR_SET_NAME, "busy");
        pin_fifo(50);
        const std::string status = "/proc/" + std::to_string(opener) + "/status";
        const int fd = open(status.c_str(), O_RDONLY);
        long long start = 0;
        long before = 0;
        if (fd < 0 || write(ready[1], "r", 1) != 1 ||
            read(go[0], &start, sizeof(start)) != sizeof(start) ||
            read(go[0], &before, sizeof(before)) != sizeof(before)) {
            _exit(1);
        }
        sleep_until(start + ms * 750000);
        const long long give_up = start + 10000000000LL;
        for (;;) {
            const look now = look_at(fd);
            if (now.slept > before && now.state == 'R') {
                break;
            }
            if (now.slept > before) {
                spin_a_while();
            } else {
                sleep_ms(1);
            }
            if (now_ns() > give_up) {
                _exit(1);
            }
        }
        const long long end = now_ns() + ms * 1500000;
        while (now_ns() < end) {
            spin_a_while();
        }
        // Exits once the window has closed: an exit takes long on a debug
        // kernel, and would add to the wait.
        _exit(read(go[0], &start, sizeof(start)) == sizeof(start) ? 0 : 1);
    }
    // A child that exits early leaves the opener an end of file to read.
    close(ready[1]);
    pin_fifo(10);
    if (std::printf("busy %d\n", static_cast<int>(busy)) < 0 || std::fflush(stdout) != 0) {
        return 1;
    }
    // The child learns before the window opens when to wake.
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1) {
        return 1;
    }
    const long long start = now_ns() + 100000000;
    if (write(go[1], &start, sizeof(start)) != sizeof(start)) {
        return 1;
    }
    sleep_until(start);
    // Its voluntary switches before the window, for busy to see the sleep.
    rusage self{};
    const long before = getrusage(RUSAGE_THREAD, &self) == 0 ? self.ru_nvcsw : -1;
    if (write(go[1], &before, sizeof(before)) != sizeof(before)) {
        return 1;
    }
    syscall(SYS_gettimeofday, nullptr, 1L);
    sleep_ms(ms);
    syscall(SYS_gettimeofday, nullptr, nullptr);
    if (write(go[1], &start, sizeof(start)) != sizeof(start)) {
        return 1;
    }
    int status = 0;
    return waitpid(busy, &status, 0) == busy && status == 0 ? 0 : 1;
}

// The waker's sleep ends while busy spins on its CPU: the waker (on
// PREEMPT_RT, the timer thread that would wake it, as its timer is not a
// hard one) waits behind busy until busy's end. Each child learns the
// start time from a pipe of its own, before the window opens.
int held(long ms) {
    int to_waker[2];
    int to_busy[2];
    int woke[2];
    int ended[2];
    if (pipe(to_waker) != 0 || pipe(to_busy) != 0 || pipe(woke) != 0 || pipe(ended) != 0) {
        return 1;
    }
    pin(0);
    long long start = 0;
    const pid_t waker = fork();
    if (waker == 0) {
        prctl(PR_SET_NAME, "waker");
        pin(1);
        if (read(to_waker[0], &start, sizeof(start)) != sizeof(start)) {
            _exit(1);
        }
        sleep_until(start + ms * 1000000);
        _exit(write(woke[1], "w", 1) == 1 ? 0 : 1);
    }
    const pid_t busy = fork();
    if (busy == 0) {
        prctl(PR_SET_NAME, "busy");
        pin_fifo(50);
        if (read(to_busy[0], &start, sizeof(start)) != sizeof(start)) {
            _exit(1);
        }
        sleep_until(start + ms * 500000);
        // Few clock reads, each a system call in the emulator: their
        // events would fill the buffer before the wait ends.
        while (now_ns() < start + ms * 2000000) {
            for (int i = 0; i < 100; ++i) {
                spin_a_while();
            }
        }
        const long long end = now_ns();
        // Waits for the window's close to exit: an exit takes long on a
        // debug kernel, and would add to the waker's wait.
        _exit(write(ended[1], &end, sizeof(end)) == sizeof(end) &&
                      read(to_busy[0], &start, sizeof(start)) == sizeof(start)
                  ? 0
                  : 1);
    }
    if (std::printf("busy %d\n", static_cast<int>(busy)) < 0 || std::fflush(stdout) != 0) {
        return 1;
    }
    start = now_ns() + 100000000;
    char byte = 0;
    long long end = 0;
    if (write(to_waker[1], &start, sizeof(start)) != sizeof(start) ||
        write(to_busy[1], &start, sizeof(start)) != sizeof(start)) {
        return 1;
    }
    sleep_until(start);
    syscall(SYS_gettimeofday, nullptr, 1L);
    const bool woken = read(woke[0], &byte, 1) == 1;
    syscall(SYS_gettimeofday, nullptr, nullptr);
    if (!woken || read(ended[0], &end, sizeof(end)) != sizeof(end) ||
        write(to_busy[1], &start, sizeof(start)) != sizeof(start) ||
        std::printf("held %lld\n", (end - start - ms * 1000000) / 1000) < 0) {
        return 1;
    }
    int status = 0;
    int busy_status = 0;
    return waitpid(waker, &status, 0) == waker && status == 0 &&
                   waitpid(busy, &busy_status, 0) == busy && busy_status == 0
               ? 0
               : 1;
}

// Forks a child named `name` on cpu, SCHED_FIFO at priority if one is
// given: 0 in the child.
pid_t fork_pinned(const char *name, int cpu, int priority = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        pin(cpu, priority);
    }
    return pid;
}

// Prints "NAME PID" for a child, flushed before the window opens.
bool name_child(const char *name, pid_t pid) {
    return std::printf("%s %d\n", name, static_cast<int>(pid)) >= 0 && std::fflush(stdout) == 0;
}

bool waited_for(long long before) {
    return std::printf("waited %lld\n", (now_ns() - before) / 1000) >= 0;
}

// Both children exited with status 0.
bool reaped(pid_t one, pid_t two) {
    int status = 0;
    int other = 0;
    return waitpid(one, &status, 0) == one && status == 0 &&
           (two <= 0 || (waitpid(two, &other, 0) == two && other == 0));
}

// A kernel mutex held by a task of lower priority, itself held up: the
// open file's position lock, which read() takes when a file is shared.
// The holder reads a page of a memfd (opened again by path, to be a
// regular file with such a lock) into a page registered with userfaultfd,
// so its read sleeps in the copy with the lock held until the fault is
// served here: no guess at how long a read takes on an emulated CPU. busy
// is running on the holder's CPU before the fault is served, so the holder
// waits behind it with the lock; the opener's read of the next page then
// waits for the lock.
int mutex_held(long ms) {
    const long page = sysconf(_SC_PAGESIZE);
    // When the opener's read begins, shared with busy: busy spins until
    // ms after it, however late the opener got there. An anonymous
    // mapping takes fd -1, which cppcheck's POSIX model does not know.
    void *const shared = mmap(nullptr, sizeof(std::atomic<long long>), PROT_READ | PROT_WRITE,
                              // cppcheck-suppress invalidFunctionArg
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return 1;
    }
    auto *const read_at = new (shared) std::atomic<long long>(0);
    const int memfd = static_cast<int>(syscall(SYS_memfd_create, "sparse", 0));
    int to_holder[2];
    int to_busy[2];
    int from_holder[2];
    int from_busy[2];
    if (memfd < 0 || ftruncate(memfd, 2 * page) != 0 || pipe(to_holder) != 0 ||
        pipe(to_busy) != 0 || pipe(from_holder) != 0 || pipe(from_busy) != 0) {
        return 1;
    }
    const int fd = open(("/proc/self/fd/" + std::to_string(memfd)).c_str(), O_RDONLY);
    close(memfd);
    if (fd < 0) {
        return 1;
    }
    long long start = 0;
    const pid_t holder = fork_pinned("holder", 1);
    if (holder == 0) {
        // Tells the parent its userfaultfd's number, to be taken with
        // pidfd_getfd(), then reads when told to.
        const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
        uffdio_api api{UFFD_API, 0, 0};
        void *const buffer = mmap(nullptr, page, PROT_READ | PROT_WRITE,
                                  // cppcheck-suppress invalidFunctionArg
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        uffdio_register area{
            {reinterpret_cast<unsigned long>(buffer), static_cast<unsigned long>(page)},
            UFFDIO_REGISTER_MODE_MISSING,
            0};
        if (uffd < 0 || ioctl(uffd, UFFDIO_API, &api) != 0 || buffer == MAP_FAILED ||
            ioctl(uffd, UFFDIO_REGISTER, &area) != 0 ||
            write(from_holder[1], &uffd, sizeof(uffd)) != sizeof(uffd) ||
            read(to_holder[0], &start, sizeof(start)) != sizeof(start)) {
            std::perror("holder's userfaultfd");
            _exit(1);
        }
        _exit(read(fd, buffer, page) == page ? 0 : 1);
    }
    // A holder that failed has closed the pipe's last writer: no hang.
    close(from_holder[1]);
    int holders_uffd = -1;
    const bool registered =
        read(from_holder[0], &holders_uffd, sizeof(holders_uffd)) == sizeof(holders_uffd);
    const pid_t busy = fork_pinned("busy", 1, 50);
    if (busy == 0) {
        if (read(to_busy[0], &start, sizeof(start)) != sizeof(start) ||
            write(from_busy[1], &start, sizeof(start)) != sizeof(start)) {
            _exit(1);
        }
        // Until ms after the opener's read began (at most 10 s): the
        // holder, behind it on this CPU, keeps the lock that long.
        const long long began = now_ns();
        for (;;) {
            const long long at = read_at->load();
            if (now_ns() >= (at > 0 ? at + ms * 1000000 : began + 10000000000LL)) {
                break;
            }
            for (int i = 0; i < 100; ++i) {
                spin_a_while();
            }
        }
        // Waits for the window's close to exit, as held() does.
        _exit(read(to_busy[0], &start, sizeof(start)) == sizeof(start) ? 0 : 1);
    }
    close(from_busy[1]);
    pin(0, 10);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, holder, 0));
    const int uffd = registered && pidfd >= 0
                         ? static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, holders_uffd, 0))
                         : -1;
    uffd_msg fault{};
    char byte = 0;
    bool got = false;
    if (uffd >= 0 && name_child("holder", holder) && name_child("busy", busy) &&
        write(to_holder[1], &start, sizeof(start)) == sizeof(start) &&
        read(uffd, &fault, sizeof(fault)) == sizeof(fault) && fault.event == UFFD_EVENT_PAGEFAULT) {
        // The holder sleeps in its read with the lock: busy starts on its
        // CPU, then the fault is served inside the window.
        static char source[65536];
        uffdio_copy copy{fault.arg.pagefault.address & ~static_cast<unsigned long long>(page - 1),
                         reinterpret_cast<unsigned long>(source), static_cast<unsigned long>(page),
                         0, 0};
        if (write(to_busy[1], &start, sizeof(start)) == sizeof(start) &&
            read(from_busy[0], &start, sizeof(start)) == sizeof(start)) {
            syscall(SYS_gettimeofday, nullptr, 1L);
            if (ioctl(uffd, UFFDIO_COPY, &copy) == 0) {
                const long long before = now_ns();
                read_at->store(before);
                got = read(fd, &byte, 1) == 1 && waited_for(before);
            }
            syscall(SYS_gettimeofday, nullptr, nullptr);
        }
    }
    close(fd);
    if (!got) {
        // Neither child is left waiting for what will not come.
        kill(holder, SIGKILL);
        kill(busy, SIGKILL);
        reaped(holder, busy);
        return 1;
    }
    return write(to_busy[1], &start, sizeof(start)) == sizeof(start) && reaped(holder, busy) ? 0
                                                                                             : 1;
}

// A user-space priority-inheritance mutex, shared with a child that holds
// it for ms: locking it waits in the kernel, boosting the holder.
int pi_held(long ms) {
    // Shared with the child through a memory file, mapped before the fork.
    const int memfd = static_cast<int>(syscall(SYS_memfd_create, "mutex", 0));
    void *const shared =
        memfd >= 0 && ftruncate(memfd, sizeof(pthread_mutex_t)) == 0
            ? mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0)
            : MAP_FAILED;
    if (memfd >= 0) {
        close(memfd);
    }
    pthread_mutexattr_t attr;
    int ready[2];
    int to_holder[2];
    if (shared == MAP_FAILED || pthread_mutexattr_init(&attr) != 0 ||
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) != 0 ||
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0 || pipe(ready) != 0 ||
        pipe(to_holder) != 0) {
        return 1;
    }
    auto *const mutex = static_cast<pthread_mutex_t *>(shared);
    if (pthread_mutex_init(mutex, &attr) != 0) {
        return 1;
    }
    long long start = 0;
    const pid_t holder = fork_pinned("holder", 1);
    if (holder == 0) {
        if (pthread_mutex_lock(mutex) != 0 || write(ready[1], "l", 1) != 1 ||
            read(to_holder[0], &start, sizeof(start)) != sizeof(start)) {
            _exit(1);
        }
        sleep_until(start + ms * 1000000);
        _exit(pthread_mutex_unlock(mutex) == 0 ? 0 : 1);
    }
    pin(0, 10);
    char locked = 0;
    if (!name_child("holder", holder) || read(ready[0], &locked, 1) != 1) {
        return 1;
    }
    start = now_ns() + 100000000;
    if (write(to_holder[1], &start, sizeof(start)) != sizeof(start)) {
        return 1;
    }
    sleep_until(start);
    syscall(SYS_gettimeofday, nullptr, 1L);
    const long long before = now_ns();
    const bool got = pthread_mutex_lock(mutex) == 0;
    const bool shown = waited_for(before);
    syscall(SYS_gettimeofday, nullptr, nullptr);
    return got && shown && pthread_mutex_unlock(mutex) == 0 && reaped(holder, 0) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const int named = argc > 1 && std::isalpha(static_cast<unsigned char>(argv[1][0])) ? 1 : 0;
    const char *mode = named != 0 ? argv[1] : "";
    const long ms = argc > 1 + named ? std::strtol(argv[1 + named], nullptr, 10) : 20;
    if (std::strcmp(mode, "poll") == 0) {
        return poll_max_latency(ms);
    }
    if (std::printf("%d\n", static_cast<int>(getpid())) < 0 || std::fflush(stdout) != 0) {
        return 1;
    }
    if (std::strcmp(mode, "open") == 0) {
        syscall(SYS_gettimeofday, nullptr, 1L);
        sleep_ms(ms);
        return 0;
    }
    if (std::strcmp(mode, "close") == 0) {
        return syscall(SYS_gettimeofday, nullptr, nullptr) == 0 ? 0 : 1;
    }
    if (std::strcmp(mode, "thread") == 0) {
        long window_ms = ms;
        pthread_t thread{};
        return pthread_create(&thread, nullptr, window_thread, &window_ms) == 0 &&
                       pthread_join(thread, nullptr) == 0
                   ? 0
                   : 1;
    }
    if (std::strcmp(mode, "calls") == 0) {
        int pipe_fds[2];
        char byte = 'x';
        const timespec ms1{0, 1000000};
        if (pipe(pipe_fds) != 0 || std::getchar() == EOF) {
            return 1;
        }
        syscall(SYS_gettimeofday, nullptr, 1L);
        for (long round = 0; round < ms; ++round) {
            clock_nanosleep(CLOCK_MONOTONIC, 0, &ms1, nullptr);
            syscall(SYS_getppid);
            if (write(pipe_fds[1], &byte, 1) != 1 || read(pipe_fds[0], &byte, 1) != 1) {
                return 1;
            }
        }
        syscall(SYS_gettimeofday, nullptr, nullptr);
        return 0;
    }
    if (std::strcmp(mode, "preempted") == 0) {
        return preempted(ms);
    }
    if (std::strcmp(mode, "held") == 0) {
        return held(ms);
    }
    if (std::strcmp(mode, "mutex") == 0) {
        return mutex_held(ms);
    }
    if (std::strcmp(mode, "pi") == 0) {
        return pi_held(ms);
    }
    if (std::strcmp(mode, "loop") == 0) {
        const timespec ms1{0, 1000000};
        for (long i = 0; i < ms; ++i) {
            syscall(SYS_gettimeofday, nullptr, 1L);
            clock_nanosleep(CLOCK_MONOTONIC, 0, &ms1, nullptr);
            syscall(SYS_gettimeofday, nullptr, nullptr);
        }
        return 0;
    }
    if (std::strcmp(mode, "spin") == 0) {
        // Counted, not timed: the emulator's clock reads are system calls.
        syscall(SYS_gettimeofday, nullptr, 1L);
        for (long long i = 0; i < ms * 1000000; ++i) {
            asm volatile("" ::: "memory");
        }
        syscall(SYS_gettimeofday, nullptr, nullptr);
        return 0;
    }
    if (std::strcmp(mode, "gettimeofday") == 0) {
        timeval tv{};
        return syscall(SYS_gettimeofday, &tv, nullptr) == 0 && tv.tv_sec > 0 ? 0 : 1;
    }
    const long long before = now_ns();
    syscall(SYS_gettimeofday, nullptr, 1L);
    sleep_ms(ms);
    syscall(SYS_gettimeofday, nullptr, nullptr);
    return std::printf("marker to marker: %lld us\n", (now_ns() - before) / 1000) < 0 ? 1 : 0;
}
