// SPDX-License-Identifier: GPL-3.0-or-later
// The message queue of the main thread, shared by every backend.
//
// Posting is cheap from any thread: a parameterless user message (WM_USER
// and above, both parameters 0, such as a progress notification) posted
// while the same message for the same window is still queued merges into
// it with one atomic load, and a post wakes the consumer only when the
// queue goes from empty to non-empty.  Other messages are never merged and
// always wake.  Such notifications carry nothing, so merging only delays
// them; the consumer also holds one back while it is the last entry and
// the previous one went out less than kNoteInterval ago (60 a second).
// Order holds: nothing overtakes a message posted before it, and a thread's
// merged notification is delivered again ahead of any later message of the
// same thread, so WM_QUIT never overtakes the last progress notification.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/pm_defs.h"

constexpr std::chrono::milliseconds kNoteInterval{16};

// Opens the queue and its wake descriptor; false when the system refuses.
bool QueueOpen();
void QueueClose();

bool QueuePost(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// The merge test of QueuePost, inline for the poster's loop: true when the
// message merged into a queued one.
extern std::atomic<std::uint64_t> QueuePendingNote;
extern thread_local std::uint64_t QueueMergedNote;
inline bool QueueMerge(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg < WM_USER || mp1 != nullptr || mp2 != nullptr) return false;
    const std::uint64_t key = static_cast<std::uint64_t>(hwnd) << 32 | msg;
    if (QueuePendingNote.load(std::memory_order_relaxed) != key) return false;
    QueueMergedNote = key;
    return true;
}

// Takes the next message that may be delivered now.  With skipQuit (a
// modal dialog is open) WM_QUIT stays queued and later messages pass it.
// Returns false when there is none; *waitMs then says after how many
// milliseconds a held-back notification is due (-1: none, wait for a wake).
bool QueueTake(QMSG* qmsg, bool skipQuit, int* waitMs);

// Readable after a post has woken the queue; QueueClearWake reads it empty.
// A consumer clears, then takes until QueueTake says none, then waits.
int QueueWakeFd();
void QueueClearWake();

// Waits until the queue is woken or waitMs pass (-1: no limit); for
// backends with nothing else to wait for.
void QueueWait(int waitMs);
