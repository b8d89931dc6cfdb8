// SPDX-License-Identifier: GPL-3.0-or-later
// DosCreateThread, DosKillThread, DosExit and DosExitList over POSIX
// threads, and the stop points of a killed thread.
#include "platform/thread.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <thread>

#include "platform/failure.h"
#include "platform/text.h"

namespace {

// Thrown at a stop point of a killed thread; caught only by ThreadStart.
struct ThreadKilled {};

struct PmThread {
    pthread_t handle{};
    PFNTHREAD proc = nullptr;
    std::uintptr_t param = 0;
    std::atomic<bool> kill{false};
    std::atomic<bool> done{false};
    bool joined = false;
};

// Sent to a killed thread to interrupt a blocking call; ignored otherwise.
constexpr int kInterruptSignal = SIGURG;
// The threads a process may start through DosCreateThread, all its life.
constexpr int kThreadSlots = 16;
PmThread Threads[kThreadSlots];  // TID n is Threads[n - 1]; main thread only
int ThreadCount = 0;
thread_local std::atomic<bool>* KillFlag = nullptr;

void* ThreadStart(void* arg) {
    auto* t = static_cast<PmThread*>(arg);
    KillFlag = &t->kill;
    try {
        t->proc(t->param);
    } catch (const ThreadKilled&) {
    } catch (...) {
        PmHandOverException();
    }
    t->done.store(true, std::memory_order_release);
    return nullptr;
}

// The exit list; main thread only, like DosCreateThread.
constexpr int kMaxExitRoutines = 8;
// The low byte of DosExitList's order code names the function (EXLST_ADD,
// EXLST_EXIT); the next one would be the routine's order, which the list
// does not take: routines run in the order added.
constexpr ULONG kExitListFunction = 0xFF;
PFNEXITLIST ExitRoutines[kMaxExitRoutines];
int ExitRoutineCount = 0;
bool ExitListRunning = false;
bool ExitHandlerRegistered = false;

// Runs from exit().  Handlers registered with atexit and the destructors of
// static objects run in the reverse order of their registration and
// construction, so this one, registered when the first thread is started,
// runs before the destructor of anything that existed by then; it never
// returns, so none of them runs while a thread may still use it.
void RunExitList() {
    if (ExitRoutineCount == 0) return;
    ExitListRunning = true;
    for (int k = 0; k < ExitRoutineCount; ++k) ExitRoutines[k](TC_EXIT);
    std::fflush(nullptr);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s: %s\n", program_invocation_short_name,
                                Tr("exit called while the run was under way (the display gone?); "
                                   "the run was stopped and closed first"));
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<std::size_t>(n > 0 ? n : 0));
    (void)ignored;
    _exit(1);
}

// Waits until the thread has ended, interrupting its blocking calls while
// it is killed, and joins it.  A failure that it hands over meanwhile ends
// the process from here: the thread itself waits for that end.
void JoinWhenDone(PmThread& t, bool interrupt) {
    while (!t.done.load(std::memory_order_acquire)) {
        if (interrupt) pthread_kill(t.handle, kInterruptSignal);
        PmCheckFailure();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pthread_join(t.handle, nullptr);
    t.joined = true;
    PmCheckFailure();
}

// Each thread's first allocation may give it an allocation arena of its
// own, which takes 64 MiB of address space at once: under a limit of the
// address space (ulimit -v) a pool of threads would run out where one
// thread does not.  So the arenas are as many as an eighth of the room
// left holds, at least the main one, before a thread starts.
void FitArenasToAddressLimit() {
    constexpr std::int64_t kArenaBytes = std::int64_t{64} << 20;
    const std::int64_t room = PmAddressRoom();
    if (room == INT64_MAX) return;
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::int64_t>(room / 8 / kArenaBytes, 1, 64)));
}

}  // namespace

std::atomic<bool> PmKillPending{false};
int (*PmStartThread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = pthread_create;

std::int64_t PmAddressRoom() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT64_MAX;
    std::int64_t sizeKiB = 0;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmSize: %" SCNd64, &sizeKiB) == 1) break;
        std::fclose(status);
    }
    return std::max<std::int64_t>(static_cast<std::int64_t>(limit.rlim_cur) - sizeKiB * 1024, 0);
}

std::size_t PmStackBytes(std::size_t asked) {
    std::size_t stack = asked;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own frames need room beyond what the thread asks for.
    constexpr std::size_t kSanitizerStackFactor = 16;
    stack *= kSanitizerStackFactor;
#endif
    return std::max(stack, static_cast<std::size_t>(PTHREAD_STACK_MIN));
}

void PmStopIfKilled() {
    if (KillFlag && KillFlag->load(std::memory_order_relaxed)) throw ThreadKilled{};
}

APIRET DosCreateThread(TID* tid, PFNTHREAD proc, std::uintptr_t param, ULONG /*flags*/, ULONG stackSize) {
    if (ThreadCount == kThreadSlots) {
        errno = EAGAIN;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!ExitHandlerRegistered) {
        ExitHandlerRegistered = true;
        std::atexit(RunExitList);
    }
    FitArenasToAddressLimit();
    PmThread& t = Threads[ThreadCount];
    t.proc = proc;
    t.param = param;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, PmStackBytes(stackSize));
    // The asynchronous signals go to the main thread, where they interrupt
    // its waits: the new thread, and every thread it starts, blocks them.
    // Its own faults, the signals its own calls raise (SIGPIPE, SIGXFSZ)
    // and the interrupt of DosKillThread stay deliverable.
    sigset_t blocked, old;
    sigfillset(&blocked);
    for (int sig : {kInterruptSignal, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ})
        sigdelset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    int rc = PmStartThread(&t.handle, &attr, ThreadStart, &t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *tid = static_cast<TID>(++ThreadCount);
    return NO_ERROR;
}

APIRET DosKillThread(TID tid) {
    if (tid == 0 || tid > static_cast<TID>(ThreadCount) || Threads[tid - 1].joined) return ERROR_INVALID_THREADID;
    PmThread& t = Threads[tid - 1];
    t.kill.store(true, std::memory_order_relaxed);
    PmKillPending.store(true, std::memory_order_relaxed);
    // A thread blocked in a read of a pipe would reach no stop point: the
    // signal makes the read return EINTR, after which it stops.
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigaction(kInterruptSignal, &interrupt, nullptr);
    // Wait for the thread to reach a stop point or its end.
    JoinWhenDone(t, true);
    return NO_ERROR;
}

APIRET DosWaitThread(TID tid) {
    if (tid == 0 || tid > static_cast<TID>(ThreadCount) || Threads[tid - 1].joined) return ERROR_INVALID_THREADID;
    JoinWhenDone(Threads[tid - 1], false);
    return NO_ERROR;
}

void DosExit(ULONG /*action*/, ULONG result) {
    std::fflush(nullptr);
    _exit(static_cast<int>(result));
}

APIRET DosExitList(ULONG orderCode, PFNEXITLIST routine) {
    switch (orderCode & kExitListFunction) {
        case EXLST_ADD:
            if (!routine) return ERROR_INVALID_PARAMETER;
            if (ExitRoutineCount == kMaxExitRoutines) return ERROR_NOT_ENOUGH_MEMORY;
            ExitRoutines[ExitRoutineCount++] = routine;
            return NO_ERROR;
        case EXLST_EXIT:
            // The list goes on with the next routine once this one returns.
            return ExitListRunning ? NO_ERROR : ERROR_INVALID_FUNCTION;
        default: return ERROR_INVALID_PARAMETER;
    }
}
