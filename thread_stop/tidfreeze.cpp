// tidfreeze: per-thread stop and continue for programs that send SIGSTOP and
// SIGCONT to a single thread with pthread_kill().
//
// Linux applies SIGSTOP and SIGCONT to the whole process. This library sits
// in front of the C library's pthread_kill(), forwards a stop as SIGUSR1 and a
// continue as SIGUSR2, and the SIGUSR1 handler keeps the receiving thread
// waiting until a SIGUSR2 arrives for it. Every other thread runs on.
//
// Only requests act as stop and continue: a SIGUSR1 or SIGUSR2 sent to one
// thread from inside this process (pthread_kill, or tgkill). The same signals
// from anywhere else (another process, kill() to the whole process, sigqueue)
// get the action they would have without this library.
//
// Set DEBUG to anything but "0" to see each request and each suspension on
// standard error.

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Library state: written once by set_up(), only read afterwards.

using pthread_kill_fn = int (*)(pthread_t, int);

static int debug_enabled;
static pthread_kill_fn next_pthread_kill;
static sigset_t usr1_set;
static sigset_t usr2_set;
// SIGUSR1 and SIGUSR2 when they were ignored before set-up (an ignored signal
// is inherited through exec): such a signal that is not a request is dropped.
static sigset_t ignored_set;
static pthread_once_t set_up_once = PTHREAD_ONCE_INIT;

// Where pthread_kill() sends a call that it forwards unchanged: the C
// library's pthread_kill once set up with diagnostics off, else the path that
// sets up and reports. Stored last, with release, so whoever reads the C
// library's there sees the state above complete.
static int pthread_kill_long_way(pthread_t thread, int sig) asm("pthread_kill_long_way");
__attribute__((used)) static pthread_kill_fn unchanged_pthread_kill asm("unchanged_pthread_kill") =
    pthread_kill_long_way;

// This process's id, kept so that the handler need not ask the kernel for it
// on every signal. It lives alone in a page that the kernel hands a child
// made by fork, _Fork or clone zeroed (MADV_WIPEONFORK): a zero means "not
// known here", and the kernel is asked. Written once, at set-up, only.
static struct alignas(4096) {
    pid_t pid;
} kept;

// ---------------------------------------------------------------------------
// Diagnostics. Most lines are written from signal handlers, which may have
// interrupted the thread inside stdio or malloc, so a line is formatted on the
// stack and leaves with a single write(2): no stdio, no locks, no heap.

enum { line_size = 128 };

static char *put_text(char *at, const char *text)
{
    while (*text)
        *at++ = *text++;
    return at;
}

static char *put_number(char *at, long value)
{
    unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    char digits[3 * sizeof magnitude];
    char *first = digits + sizeof digits;
    do {
        *--first = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *at++ = '-';
    while (first < digits + sizeof digits)
        *at++ = *first++;
    return at;
}

static char *put_thread(char *at)
{
    at = put_text(at, "thread[");
    at = put_number(at, gettid());
    return put_text(at, "] ");
}

static void write_stderr(const char *line, const char *end)
{
    // A short or failed write loses the line; there is nowhere to report it.
    ssize_t ignored = write(STDERR_FILENO, line, (size_t)(end - line));
    (void)ignored;
}

static void report(const char *what)
{
    char line[line_size];
    write_stderr(line, put_text(put_thread(line), what));
}

// ---------------------------------------------------------------------------
// Set-up: normally run by the loader through _init, but another library's
// initialiser may call pthread_kill() before ours has run, so pthread_kill()
// runs it too, once, through pthread_once.

static int no_pthread_kill(pthread_t, int)
{
    return ENOSYS;
}

static pthread_kill_fn find_next_pthread_kill()
{
    // An i386 program built before glibc 2.34 was linked against the
    // GLIBC_2.0 pthread_kill, which answers ESRCH for a thread that has ended
    // but not been joined; the default one answers 0. Keep the old contract.
    void *next = dlvsym(RTLD_NEXT, "pthread_kill", "GLIBC_2.0");
    if (next == nullptr)
        next = dlsym(RTLD_NEXT, "pthread_kill");
    return next != nullptr ? (pthread_kill_fn)next : no_pthread_kill;
}

static void sig_usr_handler(int sig, siginfo_t *info, void *context);

static void install(int sig, const struct sigaction *action)
{
    struct sigaction before;
    if (sigaction(sig, action, &before) == 0 && !(before.sa_flags & SA_SIGINFO) &&
        before.sa_handler == SIG_IGN)
        sigaddset(&ignored_set, sig);
}

static void set_up_state()
{
    debug_enabled = 0;
    const char *debug = getenv("DEBUG");
    if (debug != nullptr && !(debug[0] == '0' && debug[1] == '\0')) {
        debug_enabled = 1;
        const char first[] = "tidfreeze - hijacking pthread_kill() & ";
        const char second[] = "setting up SIGUSR1 & SIGUSR2 handler\n";
        write_stderr(first, first + sizeof first - 1);
        write_stderr(second, second + sizeof second - 1);
    }

    next_pthread_kill = find_next_pthread_kill();

    sigemptyset(&usr1_set);
    sigemptyset(&usr2_set);
    sigaddset(&usr1_set, SIGUSR1);
    sigaddset(&usr2_set, SIGUSR2);

    // signal()'s semantics (stays installed, the handled signal is held off,
    // SA_RESTART), plus SIGUSR2 held off from the moment a handler starts: a
    // continue that lands between a stop's delivery and its wait then stays
    // pending and ends that wait, instead of being lost. SA_SIGINFO tells a
    // request from any other SIGUSR1 or SIGUSR2.
    struct sigaction action = {};
    action.sa_sigaction = sig_usr_handler;
    action.sa_mask = usr2_set;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ignored_set);
    install(SIGUSR1, &action);
    install(SIGUSR2, &action);

    // Where the page cannot be wiped at fork (a kernel before 4.14, another
    // page size, an emulator that does not pass the advice on), the kernel
    // is asked every time.
    if (madvise(&kept, sizeof kept, MADV_WIPEONFORK) == 0)
        __atomic_store_n(&kept.pid, getpid(), __ATOMIC_RELAXED);

    __atomic_store_n(&unchanged_pthread_kill, debug_enabled ? pthread_kill_long_way : next_pthread_kill,
                     __ATOMIC_RELEASE);
}

__attribute__((cold, noinline)) static void set_up()
{
    pthread_once(&set_up_once, set_up_state);
}

EXPORT void _init()
{
    set_up();
}

// ---------------------------------------------------------------------------
// The handler: a thread that receives a stop request waits here for its
// continue request.

// Whether `sender` is this process. The id kept at set-up answers without
// asking the kernel; a child of fork, _Fork or clone finds it zeroed, and
// asks. A child of vfork, or of clone with CLONE_VM, shares the page with its
// parent and reads the parent's id: its own requests differ from it and are
// asked about, but a signal that its parent's threads send it with tgkill is
// taken for a request. It runs only until exec or _exit; a vfork child's
// parent learns its id only then.
static bool is_own_process(pid_t sender)
{
    pid_t kept_pid = __atomic_load_n(&kept.pid, __ATOMIC_RELAXED);
    return (kept_pid != 0 && sender == kept_pid) || sender == getpid();
}

// Sent to this one thread by this process: the kernel sets SI_TKILL and the
// sender's process id for tgkill() alone, and refuses SI_TKILL to a process
// that queues a signal for another, so neither can be forged from outside.
static bool is_request(const siginfo_t *info)
{
    return info->si_code == SI_TKILL && is_own_process(info->si_pid);
}

// What SIGUSR1 or SIGUSR2 does without this library: nothing where it was
// ignored, otherwise its default action, which ends the process. The signal
// is blocked in this thread here, so it is raised again with the default
// disposition and then let through.
static void take_usual_action(int sig)
{
    if (sigismember(&ignored_set, sig))
        return;
    struct sigaction usual = {};
    usual.sa_handler = SIG_DFL;
    sigaction(sig, &usual, nullptr);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, sig == SIGUSR1 ? &usr1_set : &usr2_set, nullptr);
}

// Consumes SIGUSR2 until a continue request arrives; one from elsewhere does
// not release the thread. Other handlers may run in this thread meanwhile,
// which interrupts the wait and does not end it. The system call itself,
// because the C library's sigwaitinfo() reports SI_TKILL as SI_USER.
static void wait_for_continue()
{
    for (;;) {
        siginfo_t info;
        int sig = (int)syscall(SYS_rt_sigtimedwait, &usr2_set, &info, nullptr, _NSIG / 8);
        if (sig == SIGUSR2 && is_request(&info))
            return;
        if (sig == SIGUSR2)
            take_usual_action(sig);
        else if (errno != EINTR)
            return;
    }
}

// Takes a SIGUSR1 that is pending for this thread (blocked here, in its
// handler) without waiting.
static bool take_pending_stop(siginfo_t *info)
{
    const struct timespec now = {0, 0};
    return syscall(SYS_rt_sigtimedwait, &usr1_set, info, &now, _NSIG / 8) == SIGUSR1;
}

static void report_handler(int sig)
{
    char line[line_size];
    char *end = put_text(put_thread(line), "sig_usr_handler(");
    write_stderr(line, put_text(put_number(end, sig), ")\n"));
}

// SIGUSR1 and SIGUSR2 stay blocked in this thread from the handler's start
// to its return, so a stop that arrives while the thread is stopped, or is
// being released, stays pending, and is taken without adding a frame. With
// diagnostics off the kernel delivers it when the handler returns, before
// the thread runs on, in a frame at the same depth. With them on it is taken
// here, in the same frame, where its lines come before the release lines:
// the order they have always had, that of a stop delivered the moment the
// thread was released, with the release line of each stop after those of
// the stops taken after it.
static void sig_usr_handler(int sig, siginfo_t *info, void *)
{
    int saved_errno = errno;
    siginfo_t pending;
    int suspensions = 0;

    for (;;) {
        if (debug_enabled)
            report_handler(sig);

        if (!is_request(info)) {
            take_usual_action(sig);
        } else if (sig == SIGUSR1) {
            if (debug_enabled)
                report("blocking, waiting for SIGUSR2...\n");
            wait_for_continue();
            ++suspensions;
        }

        if (suspensions == 0 || !debug_enabled || !take_pending_stop(&pending))
            break;
        sig = SIGUSR1;
        info = &pending;
    }

    while (debug_enabled && suspensions-- > 0)
        report("SIGUSR2 recieved, unblocking thread\n");

    errno = saved_errno;
}

// ---------------------------------------------------------------------------
// The interposed pthread_kill().

static int translate(int sig)
{
    if (sig == SIGSTOP)
        return SIGUSR1;
    if (sig == SIGCONT)
        return SIGUSR2;
    return sig;
}

static int forward(pthread_t thread, int sig)
{
    if (thread == 0)
        return ESRCH;
    if (sig == 0)
        return 0;
    return next_pthread_kill(thread, translate(sig));
}

static int forward_reporting(pthread_t thread, int sig)
{
    int saved_errno = errno;

    // Two writes: a thread that stops itself is suspended inside forward(),
    // and the first half shows that the request was made.
    char line[line_size];
    char *end = put_text(put_thread(line), "pthread_kill(");
    end = put_text(put_number(end, (long)thread), ", ");
    write_stderr(line, put_text(put_number(end, sig), ")"));

    int result = forward(thread, sig);

    end = put_text(line, " -> ");
    write_stderr(line, put_text(put_number(end, result), " \n"));

    errno = saved_errno;
    return result;
}

// Set-up first where it has not run yet; then with diagnostics, or without.
__attribute__((noinline, used)) static int pthread_kill_long_way(pthread_t thread, int sig)
{
    set_up();
    if (debug_enabled)
        return forward_reporting(thread, sig);
    return forward(thread, sig);
}

// Calls that change nothing are sent on with the caller's own arguments, in a
// jump: a handle of 0, and signals 0, SIGCONT and SIGSTOP take the long way.
// (So does every signal number that is one of these modulo 32, which changes
// nothing but the way.)
#define LONG_WAY_SIGNALS (1UL << 0 | 1UL << SIGCONT | 1UL << SIGSTOP)

#if defined(__i386__)
// On i386 the compiler loads both arguments, saves a register for the mask
// and stores the arguments back before the jump: 7 instructions of 17. Here
// the arguments stay where the caller put them, and the PIC base is taken
// only on the way out.
#define STRINGIFY(x) #x
#define TEXT(x) STRINGIFY(x)
asm(R"(
        .text
        .globl  pthread_kill
        .type   pthread_kill, @function
        .p2align 4
pthread_kill:
        cmpl    $0, 4(%esp)
        je      1f
        movl    8(%esp), %eax
        movl    $)" TEXT(LONG_WAY_SIGNALS) R"(, %edx
        btl     %eax, %edx
        jc      1f
        call    2f
        addl    $_GLOBAL_OFFSET_TABLE_, %ecx
        jmp     *unchanged_pthread_kill@GOTOFF(%ecx)
1:      jmp     pthread_kill_long_way
2:      movl    (%esp), %ecx
        ret
        .size   pthread_kill, . - pthread_kill
)");
#else
EXPORT int pthread_kill(pthread_t thread, int sig)
{
    if (thread == 0 || (LONG_WAY_SIGNALS >> (sig & 31)) & 1)
        return pthread_kill_long_way(thread, sig);
    return __atomic_load_n(&unchanged_pthread_kill, __ATOMIC_ACQUIRE)(thread, sig);
}
#endif
