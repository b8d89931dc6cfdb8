// SPDX-License-Identifier: GPL-3.0-or-later
// The main thread's message queue: order, merging of notifications, the
// held-back notification, WM_QUIT while a dialog is open, the wake
// descriptor, and posts from several threads at once.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/queue.h"

namespace {

constexpr HWND kFrame = 100;
constexpr HWND kOther = 200;
constexpr ULONG kNote = WM_USER + 1;

MPARAM P(std::uintptr_t v) { return reinterpret_cast<MPARAM>(v); }
std::uintptr_t V(MPARAM p) { return reinterpret_cast<std::uintptr_t>(p); }

bool WakeReadable() {
    pollfd p{QueueWakeFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// One delivered message, as "hwnd:msg:mp1:mp2", for readable failures.
std::string Describe(const QMSG& m) {
    return std::to_string(m.hwnd) + ":" + std::to_string(m.msg) + ":" + std::to_string(V(m.mp1)) + ":" +
           std::to_string(V(m.mp2));
}
std::string Note(HWND hwnd = kFrame) { return std::to_string(hwnd) + ":" + std::to_string(kNote) + ":0:0"; }
std::string Quit() { return std::to_string(kFrame) + ":" + std::to_string(WM_QUIT) + ":0:0"; }
std::string Message(std::uintptr_t n) {
    return std::to_string(kFrame) + ":" + std::to_string(kNote) + ":" + std::to_string(n) + ":0";
}

// Everything that is queued, waiting out held-back notifications.
std::vector<std::string> Drain(bool skipQuit = false) {
    std::vector<std::string> got;
    for (;;) {
        QMSG m;
        int waitMs;
        if (QueueTake(&m, skipQuit, &waitMs)) {
            got.push_back(Describe(m));
        } else if (waitMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        } else {
            return got;
        }
    }
}

class Queue : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QueueOpen()); }
    void TearDown() override {
        // A post that is no notification settles what this thread merged;
        // that memory is the thread's and would outlive the queue.
        QueuePost(kFrame, WM_QUIT, nullptr, nullptr);
        QueueClose();
    }
};

TEST_F(Queue, DeliversInPostingOrder) {
    QueuePost(kFrame, kNote, P(1), nullptr);
    QueuePost(kFrame, kNote, nullptr, nullptr);
    QueuePost(kFrame, kNote, P(2), nullptr);
    QueuePost(kFrame, WM_QUIT, nullptr, nullptr);
    QueuePost(kFrame, kNote, P(3), nullptr);
    EXPECT_EQ(Drain(), (std::vector<std::string>{Message(1), Note(), Message(2), Quit(), Message(3)}));
}

TEST_F(Queue, NotificationPostedBeforeQuitComesFirst) {
    QueuePost(kFrame, kNote, nullptr, nullptr);
    QueuePost(kFrame, WM_QUIT, nullptr, nullptr);
    EXPECT_EQ(Drain(), (std::vector<std::string>{Note(), Quit()}));
}

TEST_F(Queue, QuitIsNeverMergedAndEachEndsOneTake) {
    for (int k = 0; k < 3; ++k) QueuePost(kFrame, WM_QUIT, nullptr, nullptr);
    for (int k = 0; k < 3; ++k) {
        QMSG m;
        int waitMs;
        ASSERT_TRUE(QueueTake(&m, false, &waitMs)) << "quit " << k;
        EXPECT_EQ(m.msg, WM_QUIT);
    }
    EXPECT_TRUE(Drain().empty());
}

TEST_F(Queue, NotificationsMergeWhileOneIsQueued) {
    for (int k = 0; k < 1000; ++k) EXPECT_EQ(QueuePost(kFrame, kNote, nullptr, nullptr), TRUE);
    EXPECT_EQ(Drain(), std::vector<std::string>{Note()});
    // Once it is taken, the next one is queued anew.
    QueuePost(kFrame, kNote, nullptr, nullptr);
    EXPECT_EQ(Drain(), std::vector<std::string>{Note()});
}

TEST_F(Queue, OnlyParameterlessUserMessagesMerge) {
    struct Case {
        const char* why;
        HWND hwnd;
        ULONG msg;
        MPARAM mp1;
        MPARAM mp2;
    } const cases[] = {
        {"a user message with a first parameter carries data", kFrame, kNote, P(7), nullptr},
        {"a user message with a second parameter carries data", kFrame, kNote, nullptr, P(7)},
        {"a system message is no notification", kFrame, WM_PAINT, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        QueuePost(c.hwnd, c.msg, c.mp1, c.mp2);
        QueuePost(c.hwnd, c.msg, c.mp1, c.mp2);
        EXPECT_EQ(Drain().size(), 2u);
    }
    // Notifications for two windows stay two.
    QueuePost(kFrame, kNote, nullptr, nullptr);
    QueuePost(kOther, kNote, nullptr, nullptr);
    EXPECT_EQ(Drain(), (std::vector<std::string>{Note(kFrame), Note(kOther)}));
}

// Takes one notification now, then posts another and tries again at once.
// Returns false when the second try came too late to judge the hold.
bool TryHeldBack(int* waitMs, bool* taken) {
    QueuePost(kFrame, kNote, nullptr, nullptr);
    EXPECT_EQ(Drain(), std::vector<std::string>{Note()});
    const auto delivered = std::chrono::steady_clock::now();
    QueuePost(kFrame, kNote, nullptr, nullptr);
    QMSG m;
    *taken = QueueTake(&m, false, waitMs);
    return std::chrono::steady_clock::now() - delivered < kNoteInterval / 2;
}

TEST_F(Queue, LastNotificationIsHeldBackForItsInterval) {
    int waitMs = -1;
    bool taken = true;
    bool judged = false;
    // A scheduler pause between the two takes would let the interval pass.
    for (int attempt = 0; attempt < 20 && !judged; ++attempt) {
        judged = TryHeldBack(&waitMs, &taken);
        if (!judged) Drain();
    }
    ASSERT_TRUE(judged) << "never managed two takes within half an interval";
    EXPECT_FALSE(taken);
    EXPECT_GT(waitMs, 0);
    EXPECT_LE(waitMs, kNoteInterval.count());
    // It is due after the wait it named, not later.
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    QMSG m;
    int again;
    EXPECT_TRUE(QueueTake(&m, false, &again)) << "still held back " << again << " ms after the named wait";
}

TEST_F(Queue, HeldBackNotificationGoesAtOnceWhenSomethingIsBehindIt) {
    QueuePost(kFrame, kNote, nullptr, nullptr);
    EXPECT_EQ(Drain(), std::vector<std::string>{Note()});
    QueuePost(kFrame, kNote, nullptr, nullptr);
    QueuePost(kFrame, WM_QUIT, nullptr, nullptr);
    // No waiting here: both are due now.
    QMSG m;
    int waitMs;
    ASSERT_TRUE(QueueTake(&m, false, &waitMs)) << "held back although a message is behind it";
    EXPECT_EQ(Describe(m), Note());
    ASSERT_TRUE(QueueTake(&m, false, &waitMs));
    EXPECT_EQ(Describe(m), Quit());
}

TEST_F(Queue, SkipQuitLetsLaterMessagesPass) {
    QueuePost(kFrame, WM_QUIT, nullptr, nullptr);
    QueuePost(kFrame, kNote, P(1), nullptr);
    QueuePost(kFrame, kNote, nullptr, nullptr);
    EXPECT_EQ(Drain(true), (std::vector<std::string>{Message(1), Note()}));
    // The quit waited and comes once the dialog is gone.
    EXPECT_EQ(Drain(), std::vector<std::string>{Quit()});
}

TEST_F(Queue, MergedNotificationIsSentAgainAheadOfTheThreadsNextMessage) {
    // The second post merges into the queued one; the consumer then takes
    // it.  The queue cannot tell whether that take came before or after the
    // merge, so the thread's next message brings the notification again.
    QueuePost(kFrame, kNote, nullptr, nullptr);
    QueuePost(kFrame, kNote, nullptr, nullptr);
    EXPECT_EQ(Drain(), std::vector<std::string>{Note()});
    QueuePost(kFrame, WM_QUIT, nullptr, nullptr);
    EXPECT_EQ(Drain(), (std::vector<std::string>{Note(), Quit()}));

    // While the merged one is still queued it is not sent twice.
    QueuePost(kFrame, kNote, nullptr, nullptr);
    QueuePost(kFrame, kNote, nullptr, nullptr);
    QueuePost(kFrame, WM_QUIT, nullptr, nullptr);
    EXPECT_EQ(Drain(), (std::vector<std::string>{Note(), Quit()}));
}

TEST_F(Queue, WakesOnlyWhenItStopsBeingEmpty) {
    struct Step {
        const char* why;
        HWND hwnd;
        ULONG msg;
        MPARAM mp1;
        bool wakes;
    } const steps[] = {
        {"a notification into the empty queue wakes", kFrame, kNote, nullptr, true},
        {"a notification merged into it does not", kFrame, kNote, nullptr, false},
        {"a notification behind another one does not", kOther, kNote, nullptr, false},
        {"a message with data always wakes", kFrame, kNote, P(1), true},
        {"and so does a quit", kFrame, WM_QUIT, nullptr, true},
    };
    EXPECT_FALSE(WakeReadable()) << "a new queue is not woken";
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        QueuePost(s.hwnd, s.msg, s.mp1, nullptr);
        EXPECT_EQ(WakeReadable(), s.wakes);
        QueueClearWake();
        EXPECT_FALSE(WakeReadable()) << "clearing reads the wake empty";
    }
    Drain();
    QueuePost(kFrame, kNote, nullptr, nullptr);
    EXPECT_TRUE(WakeReadable()) << "empty again after the drain";
    QueueClearWake();
}

TEST_F(Queue, PostAfterCloseFails) {
    QueueClose();
    EXPECT_EQ(QueuePost(kFrame, kNote, P(1), nullptr), FALSE);
    EXPECT_EQ(QueuePost(kFrame, kNote, nullptr, nullptr), FALSE);
    ASSERT_TRUE(QueueOpen());
}

// The consumer's loop: clear the wake, take until none, wait.  A wait that
// ends without a wake although a message was there is a lost wake.
template <typename Handle>
void Consume(Handle handle, int quits) {
    while (quits > 0) {
        QueueClearWake();
        QMSG m;
        int waitMs;
        while (QueueTake(&m, false, &waitMs)) {
            if (m.msg == WM_QUIT) --quits;
            handle(m);
        }
        if (quits == 0) return;
        pollfd p{QueueWakeFd(), POLLIN, 0};
        int ready = poll(&p, 1, waitMs >= 0 ? waitMs : 5000);
        if (ready == 0 && waitMs < 0) {
            ASSERT_FALSE(QueueTake(&m, false, &waitMs)) << "a message was queued but the queue was not woken";
            FAIL() << "nothing arrived for 5 s with " << quits << " quits outstanding";
        }
    }
}

TEST_F(Queue, ManyThreadsLoseNothing) {
    constexpr int kThreads = 8;
    constexpr std::uintptr_t kMessages = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t] {
            for (std::uintptr_t n = 1; n <= kMessages; ++n) {
                QueuePost(kFrame, kNote, nullptr, nullptr);
                if (n % 4 == 0) QueuePost(kFrame, kNote, P(n), P(static_cast<std::uintptr_t>(t + 1)));
            }
            QueuePost(kFrame, WM_QUIT, P(static_cast<std::uintptr_t>(t + 1)), nullptr);
        });
    }
    std::vector<std::uintptr_t> last(kThreads + 1, 0);
    std::vector<bool> quit(kThreads + 1, false);
    Consume(
        [&](const QMSG& m) {
            if (m.msg == WM_QUIT) {
                std::uintptr_t t = V(m.mp1);
                EXPECT_FALSE(quit[t]) << "thread " << t << " quit twice";
                EXPECT_EQ(last[t], kMessages) << "thread " << t << "'s quit overtook its messages";
                quit[t] = true;
            } else if (m.mp1 != nullptr) {
                std::uintptr_t t = V(m.mp2);
                EXPECT_FALSE(quit[t]) << "thread " << t << " sent after its quit";
                EXPECT_EQ(V(m.mp1), last[t] + 4) << "thread " << t << ": lost or out of order";
                last[t] = V(m.mp1);
            }
        },
        kThreads);
    for (auto& p : producers) p.join();
    for (int t = 1; t <= kThreads; ++t) EXPECT_TRUE(quit[t]) << "thread " << t;
}

TEST_F(Queue, LastNotificationBeforeQuitSeesTheProducersLastStore) {
    // As the worker does: a counter stored, a notification posted, and at the
    // end a quit.  Whatever merges and takes race, the consumer handles a
    // notification after the last store, before the quit.
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> counter{0};
        const int stores = 1 + round % 40;
        std::thread producer([&] {
            for (int k = 1; k <= stores; ++k) {
                counter.store(k, std::memory_order_relaxed);
                QueuePost(kFrame, kNote, nullptr, nullptr);
            }
            QueuePost(kFrame, WM_QUIT, nullptr, nullptr);
        });
        int seen = 0;
        Consume(
            [&](const QMSG& m) {
                if (m.msg == WM_QUIT)
                    EXPECT_EQ(seen, stores) << "round " << round << ": the last notification was lost";
                else
                    seen = counter.load(std::memory_order_relaxed);
            },
            1);
        producer.join();
        if (HasFailure()) break;
    }
}

}  // namespace
