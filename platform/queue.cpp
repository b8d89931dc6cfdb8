// SPDX-License-Identifier: GPL-3.0-or-later
// The main thread's message queue: a locked deque for order, one atomic key
// for the merge test that keeps a progress post down to a load.
#include "platform/queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/robust.h"

namespace {

struct Entry {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
};

using Clock = std::chrono::steady_clock;

std::mutex Lock;
std::deque<Entry> Entries;    // guarded by Lock
Clock::time_point LastNote;   // guarded by Lock
std::size_t QueuedQuits = 0;  // WM_QUIT entries among Entries; guarded by Lock
int WakeFd = -1;

bool IsNote(ULONG msg, MPARAM mp1, MPARAM mp2) { return msg >= WM_USER && mp1 == nullptr && mp2 == nullptr; }
bool IsNote(const Entry& e) { return IsNote(e.msg, e.mp1, e.mp2); }
std::uint64_t NoteKey(HWND hwnd, ULONG msg) { return static_cast<std::uint64_t>(hwnd) << 32 | msg; }

void Wake() {
    std::uint64_t one = 1;
    // A full counter already wakes; nothing else can go wrong here.
    Restarted([&] { return write(WakeFd, &one, sizeof one); });
}

// Queues a notification and makes it the mergeable one; Lock held.
void PushNote(HWND hwnd, ULONG msg) {
    Entries.push_back({hwnd, msg, nullptr, nullptr});
    if (QueuePendingNote.load(std::memory_order_relaxed) == 0)
        QueuePendingNote.store(NoteKey(hwnd, msg), std::memory_order_relaxed);
}

}  // namespace

// The key of the queued notification that posts merge into; written under
// Lock.  The key this thread last merged, cleared when it posts anew.
std::atomic<std::uint64_t> QueuePendingNote{0};
thread_local std::uint64_t QueueMergedNote = 0;

bool QueueOpen() {
    WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return WakeFd >= 0;
}

void QueueClose() {
    std::lock_guard<std::mutex> guard(Lock);
    Entries.clear();
    QueuedQuits = 0;
    QueuePendingNote.store(0, std::memory_order_relaxed);
    QueueMergedNote = 0;
    if (WakeFd >= 0) close(WakeFd);
    WakeFd = -1;
}

namespace {

// The notification this thread merged may have been taken before the
// merge: it is sent again so that it goes ahead of the thread's next
// message of another kind.  Lock held.
void ResendMerged(std::uint64_t nextKey) {
    if (QueueMergedNote != 0 && QueueMergedNote != nextKey &&
        QueuePendingNote.load(std::memory_order_relaxed) != QueueMergedNote)
        PushNote(static_cast<HWND>(QueueMergedNote >> 32), static_cast<ULONG>(QueueMergedNote));
    QueueMergedNote = 0;
}

}  // namespace

bool QueuePost(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (IsNote(msg, mp1, mp2)) {
        if (QueueMerge(hwnd, msg, mp1, mp2)) return TRUE;
        const std::uint64_t key = NoteKey(hwnd, msg);
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (WakeFd < 0) return FALSE;
            if (QueuePendingNote.load(std::memory_order_relaxed) == key) {
                QueueMergedNote = key;
                return TRUE;
            }
            // Only WM_QUIT queued counts as empty: a modal dialog leaves it
            // there and still waits for the notification.
            wasEmpty = Entries.size() == QueuedQuits;
            ResendMerged(key);
            PushNote(hwnd, msg);
        }
        if (wasEmpty) Wake();
        return TRUE;
    }
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (WakeFd < 0) return FALSE;
        ResendMerged(0);
        Entries.push_back({hwnd, msg, mp1, mp2});
        if (msg == WM_QUIT) ++QueuedQuits;
    }
    Wake();
    return TRUE;
}

bool QueueTake(QMSG* qmsg, bool skipQuit, int* waitMs) {
    std::lock_guard<std::mutex> guard(Lock);
    *waitMs = -1;
    for (auto it = Entries.begin(); it != Entries.end(); ++it) {
        if (skipQuit && it->msg == WM_QUIT) continue;
        const bool note = IsNote(*it);
        const auto now = Clock::now();
        if (note && std::next(it) == Entries.end() && now - LastNote < kNoteInterval) {
            auto due = std::chrono::ceil<std::chrono::milliseconds>(kNoteInterval - (now - LastNote));
            *waitMs = static_cast<int>(due.count());
            return false;
        }
        *qmsg = QMSG{it->hwnd, it->msg, it->mp1, it->mp2, 0, {0, 0}, 0};
        qmsg->time =
            static_cast<ULONG>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        if (note) {
            LastNote = now;
            if (QueuePendingNote.load(std::memory_order_relaxed) == NoteKey(it->hwnd, it->msg))
                QueuePendingNote.store(0, std::memory_order_relaxed);
        }
        if (it->msg == WM_QUIT) --QueuedQuits;
        Entries.erase(it);
        return true;
    }
    return false;
}

int QueueWakeFd() { return WakeFd; }

void QueueClearWake() {
    std::uint64_t count;
    Restarted([&] { return read(WakeFd, &count, sizeof count); });
}

void QueueWait(int waitMs) {
    pollfd p{WakeFd, POLLIN, 0};
    Restarted([&] { return poll(&p, 1, waitMs); });
    QueueClearWake();
}
