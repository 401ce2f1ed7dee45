/*
 * Exercises the plat message layer: same-thread and cross-thread SendMessage, what a sender gets
 * back when it is cancelled or when an exception unwinds its wait, the order in which fetching
 * hands out sent, posted, quit, paint and timer work, paint pacing, timers, window lifetime and
 * classes, registered messages, and a descriptor pumped into the queue. Many tests put the window
 * on an OwnerThread, which creates it on its own thread and pumps GetMessage/DispatchMessage until
 * WM_QUIT, so the test thread can act as a foreign sender. Other tests own the window on the test
 * thread and drive the queue with PeekMessage, so nothing is handled until they fetch. Events and
 * atomics order the threads, and Log gathers handler calls under a mutex so their order can be
 * compared afterwards.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/Eventually.h"
#include "platform/core/Kernel.h"
#include "platform/core/Message.h"
#include "platform/core/Thread.h"

namespace {

using namespace plat;

// Three distinct message numbers in the application range; each test gives them its own meaning.
constexpr UINT kMsgA = WM_APP + 1;
constexpr UINT kMsgB = WM_APP + 2;
constexpr UINT kMsgC = WM_APP + 3;


// Defaults to a message-only window with id 0; passing nullptr as parent gives a window that
// IsMessageOnlyWindow reports as not message-only, as the window tests rely on.
WindowHandle MakeWindow(WindowProc proc, WindowHandle parent = kMessageOnlyParent, int id = 0) {
    CreateParams params;
    params.proc = std::move(proc);
    params.parent = parent;
    params.id = id;
    return CreateWindow(params);
}

// A thread that owns one message-only window and runs a plain message loop
// until it is destroyed.
class OwnerThread {
public:
    // The window is created on the new thread, so that thread owns it and its queue. ready is
    // captured by reference, which holds only because the constructor waits on it; once the wait
    // returns, hwnd_ and tid_ are set and the caller can send at once. proc is copied into the
    // lambda so it outlives the parameter.
    explicit OwnerThread(WindowProc proc) {
        Event ready(EventReset::Manual);
        thread_ = std::thread([&, proc] {
            hwnd_ = MakeWindow(proc);
            tid_ = GetCurrentThreadId();
            ready.Set();
            Msg msg;
            // GetMessage returns 0 for WM_QUIT and a negative value on error, so either ends the
            // loop.
            while (GetMessage(&msg) > 0)
                DispatchMessage(&msg);
            // Destroyed here rather than in the destructor because only the owning thread may
            // destroy a window.
            DestroyWindow(hwnd_);
        });
        ready.Wait();
    }
    ~OwnerThread() { Stop(); }
    // joinable() makes a second call, such as the destructor after an explicit Stop, a no-op.
    // WM_QUIT is fetched after earlier posted messages and after pending sends, so work already
    // queued is handled before the loop ends.
    void Stop() {
        if (thread_.joinable()) {
            PostMessage(hwnd_, WM_QUIT, 0, 0);
            thread_.join();
        }
    }
    WindowHandle hwnd() const { return hwnd_; }
    uint32_t tid() const { return tid_; }

private:
    std::thread thread_;
    WindowHandle hwnd_ = nullptr;
    uint32_t tid_ = 0;
};

// Records which messages a window procedure saw, in order.
struct Log {
    // Handlers append on owner threads while the test thread reads, so both sides take this lock.
    std::mutex lock;
    std::vector<std::string> entries;
    void Add(std::string s) {
        std::lock_guard<std::mutex> g(lock);
        entries.push_back(std::move(s));
    }
    // Returns a copy, so the comparison runs outside the lock.
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> g(lock);
        return entries;
    }
};

// ------------------------------------------------------------------ send

TEST(PlatSend, SameThreadIsADirectCallWithoutALoop) {
    int calls = 0;
    // Returns wParam + lParam, so the send of (40, 2) below must yield 42.
    WindowHandle w = MakeWindow([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m != kMsgA)
            return DefWindowProc(h, m, wp, lp);
        ++calls;
        return static_cast<LRESULT>(wp) + lp;
    });
    ASSERT_TRUE(w);
    // The test thread never runs a message loop here, so the result can only come from a direct
    // call into the procedure.
    EXPECT_EQ(SendMessage(w, kMsgA, 40, 2), 42);
    EXPECT_EQ(calls, 1);
    DestroyWindow(w);
}

TEST(PlatSend, CrossThreadBlocksUntilHandledAndReturnsTheResult) {
    Event started(EventReset::Manual), release(EventReset::Manual);
    std::atomic<uint32_t> handlerThread{0};
    OwnerThread owner([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m != kMsgA)
            return DefWindowProc(h, m, wp, lp);
        handlerThread = GetCurrentThreadId();
        started.Set();
        // Holding the handler on release gives the test a window in which the sender must still be
        // blocked.
        release.Wait();
        return static_cast<LRESULT>(wp) * 2;
    });
    std::atomic<bool> returned{false};
    LRESULT result = 0;
    std::thread sender([&] {
        result = SendMessage(owner.hwnd(), kMsgA, 21, 0);
        returned = true;
    });
    ASSERT_EQ(started.Wait(30000), WaitResult::Signaled);
    // Gives a sender that wrongly returned early time to set returned before it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()) << "the sender must wait for the handler";
    release.Set();
    sender.join();
    EXPECT_EQ(result, 42);
    // The handler ran on the owner thread, not on the sender's.
    EXPECT_EQ(handlerThread.load(), owner.tid());
}

// The answer is handed back to a sender that is still watching, one just
// falling asleep and one asleep; each sender thread ends as soon as it has
// its last answer, so a hand-back that still used the sender's queue after
// letting it go would touch a queue that is gone.
TEST(PlatSend, EveryAnswerArrivesWhetherTheSenderWatchesOrSleeps) {
    OwnerThread owner([](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m != kMsgA)
            return DefWindowProc(h, m, wp, lp);
        // 0 to 400 microseconds: around the time a sender watches.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((wp % 9) * 50);
        while (std::chrono::steady_clock::now() < until) {
        }
        return static_cast<LRESULT>(wp) * 3;
    });
    std::atomic<int> wrong{0};
    // 20 rounds of 4 senders with 25 sends each, 2000 sends in all.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> senders;
        for (WPARAM s = 0; s < 4; ++s) {
            senders.emplace_back([&, s] {
                for (WPARAM i = 0; i < 25; ++i) {
                    // Distinct per sender within a round: s=2, i=3, round 5 gives 2026; i*7 +
                    // round stays below 1000, so senders never overlap. Expecting wp * 3 back
                    // catches an answer handed to the wrong sender.
                    const WPARAM wp = s * 1000 + i * 7 + static_cast<WPARAM>(round);
                    if (SendMessage(owner.hwnd(), kMsgA, wp, 0) != static_cast<LRESULT>(wp) * 3)
                        ++wrong;
                }
            });
        }
        for (auto& t : senders)
            t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(PlatSend, PendingSendsAreHandledInArrivalOrderBeforePostedMessages) {
    Log log;
    WindowHandle w = MakeWindow([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == kMsgA || m == kMsgB)
            log.Add((m == kMsgA ? "sent " : "posted ") + std::to_string(wp));
        return m == kMsgA ? static_cast<LRESULT>(wp) * 10 : DefWindowProc(h, m, wp, lp);
    });
    ASSERT_TRUE(w);
    // The owner does not fetch while the sends queue up one after another.
    std::vector<std::thread> senders;
    LRESULT results[3] = {};
    // Arrival order becomes posted 1, sent 1, posted 2, sent 2, posted 3, sent 3, posted 4.
    ASSERT_TRUE(PostMessage(w, kMsgB, 1, 0));
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] { results[i] = SendMessage(w, kMsgA, i + 1, 0); });
        // The test thread owns w, so its queue status counts the pending sends; waiting for i + 1
        // fixes each send's arrival before the next post.
        ASSERT_TRUE(Eventually([&] { return GetQueueStatus().sent == static_cast<size_t>(i + 1); }));
        ASSERT_TRUE(PostMessage(w, kMsgB, i + 2, 0));
    }
    Msg msg;
    // A single fetch first handles all three pending sends in arrival order, then removes the
    // oldest posted message without dispatching it.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, kMsgB);
    EXPECT_EQ(msg.wParam, 1u);
    // Only the sends have been handled so far; posted 1 is held in msg.
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"sent 1", "sent 2", "sent 3"}));
    for (auto& t : senders)
        t.join();
    // Each sender gets its own wParam times ten.
    EXPECT_EQ(results[0], 10);
    EXPECT_EQ(results[1], 20);
    EXPECT_EQ(results[2], 30);
    // Dispatches the already-removed posted 1 before draining the rest, so posted messages keep
    // their order.
    DispatchMessage(&msg);
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"sent 1", "sent 2", "sent 3", "posted 1", "posted 2",
                                                   "posted 3", "posted 4"}));
    DestroyWindow(w);
}

TEST(PlatSend, HandledWhileTheOwnerWaitsInANestedLoop) {
    Log log;
    Event inNested(EventReset::Manual);
    std::atomic<bool> nestedDone{false};
    OwnerThread owner([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        switch (m) {
        // The handler runs its own loop; a send from another thread arriving now must be handled
        // inside it.
        case kMsgA: {  // runs a nested loop until kMsgC arrives
            log.Add("outer begins");
            inNested.Set();
            Msg msg;
            // nestedDone is checked before each fetch, so the loop ends right after kMsgC is
            // dispatched.
            while (!nestedDone && GetMessage(&msg) > 0)
                DispatchMessage(&msg);
            log.Add("outer ends");
            return 1;
        }
        case kMsgB:
            log.Add("inner");
            // Posted from inside the nested loop, so that same loop picks it up and ends.
            PostMessage(h, kMsgC, 0, 0);
            return 2;
        case kMsgC:
            nestedDone = true;
            return 0;
        }
        return DefWindowProc(h, m, wp, lp);
    });
    LRESULT outer = 0;
    std::thread first([&] { outer = SendMessage(owner.hwnd(), kMsgA, 0, 0); });
    ASSERT_EQ(inNested.Wait(30000), WaitResult::Signaled);
    // The outer send is still pending, yet this second send is answered by the nested loop.
    EXPECT_EQ(SendMessage(owner.hwnd(), kMsgB, 0, 0), 2);
    first.join();
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

TEST(PlatSend, TwoOwnersSendingToEachOtherDoNotDeadlock) {
    // Atomic because each handler reads the other window's handle on its own thread; both are
    // stored only after both owners exist.
    std::atomic<WindowHandle> aWindow{nullptr}, bWindow{nullptr};
    OwnerThread a([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == kMsgA)  // a waits for b, which calls back into a meanwhile
            return SendMessage(bWindow.load(), kMsgB, wp, 0) + 1;
        if (m == kMsgC)
            return static_cast<LRESULT>(wp) * 10;
        return DefWindowProc(h, m, wp, lp);
    });
    OwnerThread b([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == kMsgB)
            return SendMessage(aWindow.load(), kMsgC, wp, 0) + 100;
        return DefWindowProc(h, m, wp, lp);
    });
    aWindow = a.hwnd();
    bWindow = b.hwnd();
    EXPECT_EQ(SendMessage(a.hwnd(), kMsgA, 3, 0), 131);
}

TEST(PlatSend, MissingOrDestroyedWindowReturnsZeroAtOnce) {
    int calls = 0;
    WindowHandle w = MakeWindow([&](WindowHandle, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == kMsgA)
            ++calls;
        // Returns 7 for everything, so a 0 result shows the procedure was never reached.
        return 7;
    });
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_FALSE(IsWindow(w));
    // A second destroy of the same handle fails.
    EXPECT_FALSE(DestroyWindow(w));
    // An arbitrary handle value used as a target that is not a window.
    const WindowHandle bogus = reinterpret_cast<WindowHandle>(uintptr_t{0x7777});
    for (WindowHandle target : {w, bogus, static_cast<WindowHandle>(nullptr)}) {
        EXPECT_EQ(SendMessage(target, kMsgA, 0, 0), 0);  // same thread
        LRESULT fromOther = -1;
        // The join would never return if a send to an invalid target blocked waiting for an owner.
        std::thread([&] { fromOther = SendMessage(target, kMsgA, 0, 0); }).join();  // hangs if it blocks
        EXPECT_EQ(fromOther, 0);
        // Null is left out: PostMessage with a null window posts a thread message, as
        // QuitEndsGetMessageWithItsCode shows.
        if (target) {
            EXPECT_FALSE(PostMessage(target, kMsgA, 0, 0));
        }
    }
    EXPECT_EQ(calls, 0);
}

TEST(PlatSend, WindowDestroyedOrThreadEndedWhileTheSendWaitsGivesZero) {
    // First pass destroys the window explicitly; second lets the owner thread end with the window
    // still alive.
    for (bool endThread : {false, true}) {
        int delivered = 0;
        Event queued(EventReset::Manual), proceed(EventReset::Manual);
        WindowHandle hwnd = nullptr;
        std::thread owner([&] {
            hwnd = MakeWindow([&](WindowHandle, UINT m, WPARAM, LPARAM) -> LRESULT {
                delivered += m == kMsgA;
                return 5;
            });
            // Tells the test that hwnd is set before a sender uses it.
            queued.Set();  // reused: "window exists"
            // The owner waits without fetching, so the send stays pending and is never dispatched.
            ASSERT_TRUE(Eventually([] { return GetQueueStatus().sent == 1; }));
            if (!endThread)
                DestroyWindow(hwnd);
            // ending the thread destroys its windows without calling them
        });
        ASSERT_EQ(queued.Wait(30000), WaitResult::Signaled);
        LRESULT result = -1;
        // The sender blocks until the window goes away, then must get 0.
        std::thread sender([&] { result = SendMessage(hwnd, kMsgA, 0, 0); });
        sender.join();
        owner.join();
        EXPECT_EQ(result, 0) << (endThread ? "thread ended" : "window destroyed");
        EXPECT_EQ(delivered, 0);
        // In the thread-ended pass this shows that the thread's exit removed the window.
        EXPECT_FALSE(IsWindow(hwnd));
    }
}

// ---------------------------------------------------- cancelled senders

struct Payload {
    // A known value that handlers read through a pointer carried in wParam.
    int value = 1234;
};

TEST(PlatSend, CancelledSenderWithdrawsAMessageNotYetHandled) {
    int delivered = 0;
    WindowHandle w = MakeWindow([&](WindowHandle, UINT m, WPARAM, LPARAM) -> LRESULT {
        delivered += m == kMsgA;
        return 9;
    });
    std::atomic<LRESULT> result{-1};
    auto worker = Worker::Start([&] {
        Payload payload;
        // The payload lives on the worker's stack and its address travels in wParam, so the
        // message must not be handled after the worker has left.
        result = SendMessage(w, kMsgA, reinterpret_cast<WPARAM>(&payload), 0);
    });
    ASSERT_TRUE(Eventually([] { return GetQueueStatus().sent == 1; }));
    // The test thread owns w and has not fetched, so the cancelled send is still unhandled.
    worker->Cancel();
    ASSERT_TRUE(Eventually([&] { return worker->HasEnded(); }));
    EXPECT_EQ(result.load(), 0);
    // The message was taken out of the queue, not just abandoned.
    EXPECT_EQ(GetQueueStatus().sent, 0u);
    Msg msg;
    // PeekMessage would handle any pending send; finding nothing and delivered still 0 shows it
    // was withdrawn.
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(delivered, 0);

    // A worker cancelled before it sends delivers nothing either.
    Event go(EventReset::Manual);
    // go is never set, so this worker can only leave its wait through the cancellation and must
    // not queue a send.
    auto late = Worker::Start([&] {
        go.Wait();
        result = SendMessage(w, kMsgA, 0, 0);
    });
    late->Cancel();
    ASSERT_TRUE(Eventually([&] { return late->HasEnded(); }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(GetQueueStatus().sent, 0u);
    DestroyWindow(w);
}

TEST(PlatSend, CancelledSenderWithKeepAliveLeavesAndTheMessageIsStillHandled) {
    int seen = 0;
    WindowHandle w = MakeWindow([&](WindowHandle, UINT m, WPARAM wp, LPARAM) -> LRESULT {
        if (m == kMsgA) seen = reinterpret_cast<const Payload*>(wp)->value;
        return 9;
    });
    std::weak_ptr<Payload> watch;
    std::atomic<LRESULT> result{-1};
    auto worker = Worker::Start([&] {
        auto payload = std::make_shared<Payload>();
        watch = payload;
        // The trailing shared_ptr is kept by the queue with the message, so the data can outlive
        // the sender.
        result = SendMessage(w, kMsgA, reinterpret_cast<WPARAM>(payload.get()), 0, payload);
    });
    ASSERT_TRUE(Eventually([] { return GetQueueStatus().sent == 1; }));
    worker->Cancel();
    ASSERT_TRUE(Eventually([&] { return worker->HasEnded(); }));
    // The sender left without an answer although its message stays queued.
    EXPECT_EQ(result.load(), 0);
    // The sender is gone; the queue keeps the message and its data.
    EXPECT_EQ(GetQueueStatus().sent, 1u);
    // The worker's own shared_ptr is gone, so only the queued message still holds the payload.
    EXPECT_FALSE(watch.expired());
    Msg msg;
    // Returns false because nothing is posted, but the pending sent message is handled during the
    // call.
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));  // handles the sent message
    EXPECT_EQ(seen, 1234);
    // The queue's reference is dropped once the handler has run.
    EXPECT_TRUE(watch.expired());

    // Dropped with its window: the data is released all the same.
    auto second = Worker::Start([&] {
        auto payload = std::make_shared<Payload>();
        watch = payload;
        SendMessage(w, kMsgA, reinterpret_cast<WPARAM>(payload.get()), 0, payload);
    });
    ASSERT_TRUE(Eventually([] { return GetQueueStatus().sent == 1; }));
    second->Cancel();
    ASSERT_TRUE(Eventually([&] { return second->HasEnded(); }));
    seen = 0;
    // Destroying the window drops the pending message without calling the procedure, and still
    // releases its data.
    DestroyWindow(w);
    EXPECT_EQ(seen, 0);
    EXPECT_TRUE(watch.expired());
}

TEST(PlatSend, CancelledSenderWaitsForAHandlerThatHasStarted) {
    Event started(EventReset::Manual), cancelled(EventReset::Manual);
    std::shared_ptr<Worker> worker;
    std::atomic<bool> senderStillWaiting{false};
    std::atomic<int> seen{0};
    OwnerThread owner([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m != kMsgA)
            return DefWindowProc(h, m, wp, lp);
        // started tells the test the handler is running; waiting on cancelled makes the
        // cancellation land mid-handler.
        started.Set();
        cancelled.Wait();
        // The sender has been cancelled, yet its record is still there.
        senderStillWaiting = !worker->HasEnded();
        seen = reinterpret_cast<Payload*>(wp)->value;
        return 77;
    });
    std::atomic<LRESULT> result{-1};
    Event haveWorker(EventReset::Manual);
    // worker is assigned only after Start returns; haveWorker holds the send back until then,
    // because the handler reads worker.
    worker = Worker::Start([&] {
        haveWorker.Wait(30000);
        Payload payload;
        result = SendMessage(owner.hwnd(), kMsgA, reinterpret_cast<WPARAM>(&payload), 0);
        // Cleared after the send returns, so seen == 1234 shows the handler read the payload while
        // the sender still waited.
        payload.value = 0;
    });
    haveWorker.Set();
    ASSERT_EQ(started.Wait(30000), WaitResult::Signaled);
    worker->Cancel();
    cancelled.Set();
    ASSERT_TRUE(Eventually([&] { return worker->HasEnded(); }));
    EXPECT_TRUE(senderStillWaiting);
    EXPECT_EQ(seen.load(), 1234);
    // Once the handler has started, the cancelled sender still receives the real result.
    EXPECT_EQ(result.load(), 77);
}

// A worker sending back to back (each send answered at once, so neither
// side sleeps between them) is cancelled at some moment: every send that
// returned its result was handled once, in order; the send that returned 0
// was withdrawn (plain) or is still handled later with its data (keep-alive).
TEST(PlatSend, BackToBackSendsStayExactWhenTheSenderIsCancelled) {
    for (const bool keepAlive : {false, true}) {
        SCOPED_TRACE(keepAlive ? "keep-alive" : "plain");
        // Read only after owner.Stop() has joined the owner thread, so no lock is needed.
        std::vector<WPARAM> handled;  // owner thread only until it has stopped
        std::atomic<size_t> count{0};
        OwnerThread owner([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m != kMsgA)
                return DefWindowProc(h, m, wp, lp);
            handled.push_back(wp);
            ++count;
            return static_cast<LRESULT>(wp);
        });
        std::atomic<WPARAM> answered{0};
        std::atomic<LRESULT> last{-1};
        std::weak_ptr<Payload> lastPayload;
        auto worker = Worker::Start([&] {
            // The bound is never reached in practice; the loop ends when a cancelled send returns
            // something other than i.
            for (WPARAM i = 1; i < 10000000; ++i) {
                auto payload = std::make_shared<Payload>();
                lastPayload = payload;
                const LRESULT r = keepAlive ? SendMessage(owner.hwnd(), kMsgA, i, 0, std::move(payload))
                                            : SendMessage(owner.hwnd(), kMsgA, i, 0);
                // The handler echoes wParam and i starts at 1, so any mismatch means the send was
                // cut short.
                if (r != static_cast<LRESULT>(i)) {
                    last = r;
                    return;
                }
                answered = i;
            }
        });
        // Waits for at least 2000 handled sends so the cancellation lands in the middle of a
        // steady stream.
        ASSERT_TRUE(Eventually([&] { return count.load() >= 2000; }));
        worker->Cancel();
        ASSERT_TRUE(Eventually([&] { return worker->HasEnded(); }));
        owner.Stop();  // handles what is still queued first

        EXPECT_EQ(last.load(), 0);
        const WPARAM n = answered.load();
        // The first n handled values must be exactly 1..n in order: none lost, duplicated or
        // reordered.
        ASSERT_GE(handled.size(), n);
        for (WPARAM i = 0; i < n; ++i)
            ASSERT_EQ(handled[i], i + 1);
        if (keepAlive) {
            // With keep-alive the interrupted send n + 1 may still be handled later with its data,
            // but never more than once.
            ASSERT_LE(handled.size(), n + 1);
            if (handled.size() == n + 1) {
                EXPECT_EQ(handled[n], n + 1);
            }
        } else {
            // Without keep-alive the interrupted send was withdrawn, so only answered sends were
            // handled.
            EXPECT_EQ(handled.size(), n);
        }
        // Whether handled, withdrawn or dropped, the last payload is freed by the end.
        EXPECT_TRUE(lastPayload.expired());
    }
}

// ------------------------------------- a handler throws during a send's wait

// Thread A sends to B's window. While A waits, the test thread sends to A's
// window, whose handler throws; the exception leaves A's send. It must not
// leave A's record behind at B: a message B has not started is withdrawn, a
// handler that has started is waited for. Both forms of the send.
TEST(PlatSend, ExceptionDuringTheWaitLeavesNoRecordBehind) {
    // Sets the flag when destroyed, so the test can see when the payload's lifetime ends.
    struct Payload {
        std::atomic<bool>* gone;
        ~Payload() { *gone = true; }
    };
    for (const bool keepAlive : {false, true}) {
        for (const bool handlerStarted : {false, true}) {
            SCOPED_TRACE(std::string(keepAlive ? "keep-alive" : "plain") +
                         (handlerStarted ? ", handler started" : ", still queued"));
            Event bReady(EventReset::Manual), queuedAtB(EventReset::Manual), started(EventReset::Manual),
                release(EventReset::Manual), aReady(EventReset::Manual);
            std::atomic<bool> payloadGone{false}, threw{false}, sawPayload{false};
            std::atomic<int> handledAtB{0};
            // 99 marks that B never recorded a count; only the still-queued case overwrites it.
            std::atomic<size_t> leftAtB{99};
            WindowHandle bWindow = nullptr, aWindow = nullptr;

            std::thread b([&] {
                bWindow = MakeWindow([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
                    if (m != kMsgA)
                        return DefWindowProc(h, m, wp, lp);
                    ++handledAtB;
                    started.Set();
                    release.Wait(30000);
                    // Records whether the payload still existed when B's handler read it.
                    sawPayload = !payloadGone;
                    return 5;
                });
                bReady.Set();
                // In the still-queued case B does not fetch until A has thrown, so A's message is
                // still pending while the exception unwinds; leftAtB then shows whether it was
                // withdrawn.
                if (!handlerStarted) {
                    // Stay away from the queue until A's exception has left.
                    Eventually([] { return GetQueueStatus().sent == 1; });
                    queuedAtB.Set();
                    Eventually([&] { return threw.load(); });
                    leftAtB = GetQueueStatus().sent;
                }
                Msg msg;
                while (GetMessage(&msg) > 0)
                    DispatchMessage(&msg);
                DestroyWindow(bWindow);
            });
            ASSERT_EQ(bReady.Wait(30000), WaitResult::Signaled);

            std::thread a([&] {
                // A's window throws on kMsgB; the exception leaves A's handler inside A's pending
                // send.
                aWindow = MakeWindow([](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
                    if (m == kMsgB)
                        throw std::runtime_error("handler failed");
                    return DefWindowProc(h, m, wp, lp);
                });
                aReady.Set();
                try {
                    // In the plain form the try scope is the payload's only owner; keep-alive
                    // moves it into the send.
                    auto payload = std::make_shared<Payload>(&payloadGone);
                    const auto address = reinterpret_cast<WPARAM>(payload.get());
                    if (keepAlive)
                        SendMessage(bWindow, kMsgA, address, 0, std::move(payload));
                    else
                        SendMessage(bWindow, kMsgA, address, 0);
                } catch (const std::runtime_error&) {
                    threw = true;
                }
                DestroyWindow(aWindow);
            });
            ASSERT_EQ(aReady.Wait(30000), WaitResult::Signaled);
            // Waits either for B's handler to start or for A's message to sit queued at B.
            ASSERT_EQ((handlerStarted ? started : queuedAtB).Wait(30000), WaitResult::Signaled);

            // The test thread's send to A is handled inside A's wait; the handler throws and this
            // send gets 0.
            EXPECT_EQ(SendMessage(aWindow, kMsgB, 0, 0), 0);  // its handler threw
            if (handlerStarted) {
                // A must not leave while B's handler runs; 50 ms gives a wrong early exit time to
                // show in threw.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_FALSE(threw.load()) << "left while B's handler still runs";
                release.Set();
            }
            a.join();
            EXPECT_TRUE(threw.load());
            // Ends B's loop; B then destroys its window.
            PostMessage(bWindow, WM_QUIT, 0, 0);
            b.join();

            if (handlerStarted) {
                EXPECT_TRUE(sawPayload.load());
                EXPECT_EQ(handledAtB.load(), 1);
            } else {
                EXPECT_EQ(leftAtB.load(), 0u);
                EXPECT_EQ(handledAtB.load(), 0);
            }
            // The payload is freed in all four combinations.
            EXPECT_TRUE(payloadGone.load());
        }
    }
}

// ------------------------------------------------------- fetch ordering

TEST(PlatFetch, PostedThenQuitThenPaintThenTimer) {
    WindowHandle w = MakeWindow([](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) {
        return DefWindowProc(h, m, wp, lp);
    });
    // A 1 ms timer plus two invalidations, which yield one WM_PAINT together.
    ASSERT_TRUE(SetTimer(w, 5, 1));
    ASSERT_TRUE(InvalidateRect(w));
    Rect part{1, 2, 3, 4};
    ASSERT_TRUE(InvalidateRect(w, &part));  // coalesces with the first
    ASSERT_TRUE(PostMessage(w, kMsgA, 1, 0));
    ASSERT_TRUE(PostMessage(w, kMsgB, 2, 0));
    // Quit code 3 comes back as the wParam of WM_QUIT.
    PostQuitMessage(3);
    // Waits until the timer is due, so all five kinds of work are present before fetching.
    ASSERT_TRUE(Eventually([] { return GetQueueStatus().timersDue == 1; }));

    Msg msg;
    // Looking without removing does not consume anything.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, kMsgA);

    const struct {
        UINT message;
        WPARAM wParam;
    } expected[] = {{kMsgA, 1}, {kMsgB, 2}, {WM_QUIT, 3}, {WM_PAINT, 0}, {WM_TIMER, 5}};
    for (const auto& e : expected) {
        ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, e.message);
        EXPECT_EQ(msg.wParam, e.wParam);
        EXPECT_EQ(msg.hwnd, e.message == WM_QUIT ? nullptr : w);
    }
    // Paint was retrieved once for both invalidations; the timer is re-armed.
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    // After the paint was taken, the window reports no update region although it was never
    // dispatched.
    EXPECT_FALSE(GetUpdateRect(w, nullptr));
    DestroyWindow(w);
}

TEST(PlatFetch, PaintAndTimerWaitBehindEveryPostedMessage) {
    // A handler that keeps posting starves paint and timer until it stops.
    int posts = 0;
    std::vector<UINT> seen;
    WindowHandle w = MakeWindow([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        // WM_CREATE arrives during CreateWindow, before any posting, so it is left out of the
        // count.
        if (m != WM_CREATE)
            seen.push_back(m);
        // Each kMsgA reposts until posts reaches 50, so exactly 50 arrive, then paint and timer:
        // 52 entries.
        if (m == kMsgA && ++posts < 50)
            PostMessage(h, kMsgA, 0, 0);
        return DefWindowProc(h, m, wp, lp);
    });
    SetTimer(w, 1, 1);
    InvalidateRect(w);
    PostMessage(w, kMsgA, 0, 0);
    ASSERT_TRUE(Eventually([] { return GetQueueStatus().timersDue == 1; }));
    Msg msg;
    // Stops at 52 because the timer keeps firing and GetMessage would never return 0.
    while (seen.size() < 52 && GetMessage(&msg) > 0)
        DispatchMessage(&msg);
    ASSERT_EQ(seen.size(), 52u);
    EXPECT_EQ(std::count(seen.begin(), seen.begin() + 50, kMsgA), 50);
    EXPECT_EQ(seen[50], WM_PAINT);
    EXPECT_EQ(seen[51], WM_TIMER);
    DestroyWindow(w);
}

TEST(PlatFetch, FiltersByWindowAndRange) {
    auto proc = [](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProc(h, m, wp, lp); };
    // parent is top-level, child has id 3 under it, other is message-only and unrelated.
    WindowHandle parent = MakeWindow(proc, nullptr);
    WindowHandle child = MakeWindow(proc, parent, 3);
    WindowHandle other = MakeWindow(proc);
    PostMessage(other, kMsgA, 1, 0);
    PostMessage(child, kMsgB, 2, 0);
    PostMessage(child, kMsgA, 3, 0);
    Msg msg;
    // Filtering on parent and range kMsgA..kMsgA skips other's kMsgA and child's kMsgB and takes
    // child's kMsgA, wParam 3.
    ASSERT_TRUE(PeekMessage(&msg, parent, kMsgA, kMsgA, PM_REMOVE));  // descendants count
    EXPECT_EQ(msg.wParam, 3u);
    // With no filter the oldest remaining message comes first: other's, wParam 1.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    // A filter window that is not a window gives -1 and leaves the queue as it was, since child's
    // kMsgB is still there next.
    EXPECT_EQ(GetMessage(&msg, reinterpret_cast<WindowHandle>(uintptr_t{0x7777})), -1);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    // Destroying parent also takes child.
    DestroyWindow(parent);
    DestroyWindow(other);
}

TEST(PlatFetch, QuitEndsGetMessageWithItsCode) {
    // A null window makes this a thread message, fetched before the later quit.
    PostMessage(nullptr, kMsgA, 0, 0);  // thread message, before the quit
    PostQuitMessage(17);
    Msg msg;
    EXPECT_EQ(GetMessage(&msg), 1);
    EXPECT_EQ(msg.message, kMsgA);
    EXPECT_EQ(msg.hwnd, nullptr);
    // A thread message has no procedure to run, so dispatching gives 0.
    EXPECT_EQ(DispatchMessage(&msg), 0);
    // GetMessage returns 0 for WM_QUIT, whose wParam holds the code given to PostQuitMessage.
    EXPECT_EQ(GetMessage(&msg), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(static_cast<int>(msg.wParam), 17);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));  // taken once
}

// ------------------------------------------------------------ paint pacing

// With a frame interval, a window invalidated by 10,000 sends in a row is
// painted at most once per frame, and the last paint shows the last value.
TEST(PlatPaint, InvalidationsFasterThanTheFrameArePaintedOncePerFrameEndingWithTheLast) {
    constexpr uint32_t kFrameMs = 16;
    constexpr WPARAM kNotices = 10000;
    std::atomic<WPARAM> value{0}, painted{0};
    std::atomic<int> paints{0};
    OwnerThread owner([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        // Sent first so the interval is set on the owner thread before any notice arrives.
        if (m == kMsgC)
            SetThreadPaintInterval(kFrameMs);
        if (m == kMsgA) {
            value = wp;
            // Each notice invalidates, so without pacing every one could cause a paint.
            InvalidateRect(h);
        }
        if (m == WM_PAINT) {
            ++paints;
            // The value current when the paint runs; the last paint must show kNotices.
            painted = value.load();
        }
        return DefWindowProc(h, m, wp, lp);
    });
    SendMessage(owner.hwnd(), kMsgC, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    for (WPARAM i = 1; i <= kNotices; ++i)
        SendMessage(owner.hwnd(), kMsgA, i, 0);
    ASSERT_TRUE(Eventually([&] { return painted.load() == kNotices; }));
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Frames open at least one interval apart (on a millisecond clock), so
    // the burst is painted in as many frames as it lasted, however slowly
    // the sends ran (under a sanitizer, 10,000 of them take seconds), and
    // never once per send.
    EXPECT_LE(paints.load(), 2 + elapsedMs / (kFrameMs - 1));
    EXPECT_LT(paints.load(), static_cast<int>(kNotices));
}

// ------------------------------------------------------------- timers

TEST(PlatTimer, TicksArriveRestartReplacesKillStops) {
    std::vector<WPARAM> ticks;
    WindowHandle w = MakeWindow([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_TIMER)
            ticks.push_back(wp);
        return DefWindowProc(h, m, wp, lp);
    });
    // SetTimer returns the timer's id on success.
    ASSERT_EQ(SetTimer(w, 7, 5), 7u);
    Msg msg;
    // Loops until three ticks, which needs at least about 15 ms.
    while (ticks.size() < 3 && GetMessage(&msg) > 0)
        DispatchMessage(&msg);
    EXPECT_EQ(ticks, (std::vector<WPARAM>{7, 7, 7}));

    // Setting the same id again replaces the timer: one hour from now.
    ASSERT_EQ(SetTimer(w, 7, 3600000), 7u);
    ASSERT_TRUE(SetTimer(w, 8, 1));
    ASSERT_TRUE(KillTimer(w, 8));
    // A second kill of the same id fails because the timer no longer exists.
    EXPECT_FALSE(KillTimer(w, 8));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Neither id 7 nor the killed id 8 produced a message.
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetQueueStatus().timersDue, 0u);

    // A timer cannot be set on something that is not a window.
    EXPECT_EQ(SetTimer(reinterpret_cast<WindowHandle>(uintptr_t{0x7777}), 1, 1), 0u);
    DestroyWindow(w);
    // Destroying the window took its timers with it.
    EXPECT_FALSE(KillTimer(w, 7));
}

TEST(PlatTimer, SetFromAnotherThreadWakesTheOwner) {
    std::atomic<int> ticks{0};
    OwnerThread owner([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        // Killing the timer on its first tick keeps the count at exactly one.
        if (m == WM_TIMER && ++ticks == 1)
            KillTimer(h, wp);
        return DefWindowProc(h, m, wp, lp);
    });
    // The owner is now blocked in GetMessage with no timer, so SetTimer from this thread must wake
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the owner block without timers
    ASSERT_TRUE(SetTimer(owner.hwnd(), 1, 1));
    EXPECT_TRUE(Eventually([&] { return ticks.load() == 1; }));
}

// ------------------------------------------------------------- windows

TEST(PlatWindow, DestroySendsDestroyToParentThenChildrenAndInvalidatesThem) {
    Log log;
    auto logging = [&](const char* name) {
        return [&, name](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_CREATE || m == WM_DESTROY || m == WM_NCDESTROY)
                log.Add(std::string(name) + (m == WM_CREATE ? " create" : m == WM_DESTROY ? " destroy" : " nc"));
            return DefWindowProc(h, m, wp, lp);
        };
    };
    WindowHandle parent = MakeWindow(logging("parent"), nullptr);
    WindowHandle child = MakeWindow(logging("child"), parent, 12);
    ASSERT_TRUE(parent && child);
    EXPECT_EQ(GetParent(child), parent);
    EXPECT_EQ(GetChildById(parent, 12), child);
    EXPECT_EQ(GetWindowId(child), 12);
    EXPECT_FALSE(IsMessageOnlyWindow(parent));

    bool refused = true;
    // Destroying from a thread that does not own the window fails.
    std::thread([&] { refused = !DestroyWindow(parent); }).join();
    EXPECT_TRUE(refused) << "only the owner thread destroys";

    // Pending timer and paint on the child must vanish with it.
    SetTimer(child, 1, 1);
    InvalidateRect(child);
    EXPECT_TRUE(DestroyWindow(parent));
    // Creation goes parent then child; WM_DESTROY goes parent then child, WM_NCDESTROY child then
    // parent.
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"parent create", "child create", "parent destroy",
                                                   "child destroy", "child nc", "parent nc"}));
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(child));
    // The child's pending paint and timer are no longer counted.
    const QueueStatus status = GetQueueStatus();
    EXPECT_EQ(status.paints, 0u);
    EXPECT_EQ(status.timersDue, 0u);
    // A send to a destroyed window returns 0.
    EXPECT_EQ(SendMessage(parent, WM_CLOSE, 0, 0), 0);
}

TEST(PlatWindow, ClassesUserDataSubclassingAndCreateFailure) {
    // Class names persist for the process, so each run of the test registers a fresh name.
    static int run = 0;  // classes live as long as the process
    const std::string name = "plat-test-class-" + std::to_string(++run);
    int classCalls = 0;
    // Both windows share this class procedure, so classCalls counts across them: a gets 1, b gets
    // 2.
    ASSERT_TRUE(RegisterWindowClass({name, [&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
                                         if (m == kMsgA)
                                             return ++classCalls;
                                         return DefWindowProc(h, m, wp, lp);
                                     }}));
    // A second registration under the same name fails and keeps the first.
    EXPECT_FALSE(RegisterWindowClass({name, nullptr}));  // the first stays
    CreateParams params;
    params.className = name;
    params.parent = kMessageOnlyParent;
    params.userData = 99;
    WindowHandle a = CreateWindow(params);
    WindowHandle b = CreateWindow(params);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_TRUE(IsMessageOnlyWindow(a));
    EXPECT_EQ(GetWindowClassName(a), name);
    EXPECT_EQ(SendMessage(a, kMsgA, 0, 0), 1);
    EXPECT_EQ(SendMessage(b, kMsgA, 0, 0), 2);
    EXPECT_EQ(GetWindowUserData(a), 99u);
    // SetWindowUserData returns the previous value.
    EXPECT_EQ(SetWindowUserData(a, 5), 99u);
    EXPECT_EQ(GetWindowUserData(a), 5u);

    // SetWindowProc returns the procedure it replaces, here the class procedure; the new one
    // chains to it.
    WindowProc previous = SetWindowProc(a, nullptr);
    SetWindowProc(a, [&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        return m == kMsgA ? 100 + CallWindowProc(previous, h, m, wp, lp) : CallWindowProc(previous, h, m, wp, lp);
    });
    // The class procedure is on its third call, so 100 + 3 = 103.
    EXPECT_EQ(SendMessage(a, kMsgA, 0, 0), 103);

    // WM_CLOSE left to DefWindowProc destroys the window.
    SendMessage(a, WM_CLOSE, 0, 0);  // default handling destroys
    EXPECT_FALSE(IsWindow(a));
    DestroyWindow(b);

    params.className = "plat-test-no-such-class";
    // An unknown class name makes creation fail.
    EXPECT_EQ(CreateWindow(params), nullptr);
    params.parent = a;  // gone
    params.proc = [](WindowHandle, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
    // A parent that no longer exists makes creation fail.
    EXPECT_EQ(CreateWindow(params), nullptr);
    params.parent = nullptr;
    // Returning -1 from WM_CREATE cancels creation and CreateWindow returns null.
    params.proc = [](WindowHandle, UINT m, WPARAM, LPARAM) -> LRESULT { return m == WM_CREATE ? -1 : 0; };
    EXPECT_EQ(CreateWindow(params), nullptr);
}

TEST(PlatRegisteredMessage, SameNameSameNumberInTheRegisteredRange) {
    // Names differing only in case map to the same number.
    const UINT a = RegisterWindowMessage("WM_SYNCSINK_TEST_MESSAGE");
    const UINT b = RegisterWindowMessage("wm_syncsink_test_message");
    const UINT c = RegisterWindowMessage("WM_OTHER_TEST_MESSAGE");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    for (UINT m : {a, c}) {
        EXPECT_GE(m, kRegisteredMessageFirst);
        EXPECT_LE(m, kRegisteredMessageLast);
    }
    // An empty name registers nothing and gives 0.
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
    UINT fromOther = 0;
    // Registration is shared across threads: the same name gives the same number elsewhere.
    std::thread([&] { fromOther = RegisterWindowMessage("WM_OTHER_TEST_MESSAGE"); }).join();
    EXPECT_EQ(fromOther, c);
}

// -------------------------------------------------------- event source

TEST(PlatEventSource, ReadableDescriptorIsPumpedIntoTheQueue) {
    int fds[2];
    // Non-blocking, so the read loop in the callback stops once the pipe is empty instead of
    // blocking the UI thread.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::vector<char> got;
    std::atomic<int> pumps{0};
    Event ready(EventReset::Manual);
    std::thread ui([&] {
        WindowHandle w = MakeWindow([&](WindowHandle h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == kMsgA) {
                got.push_back(static_cast<char>(wp));
                if (wp == 'q')
                    PostQuitMessage(0);
            }
            return DefWindowProc(h, m, wp, lp);
        });
        // The callback runs on the UI thread, drains every available byte and posts each one to w
        // as kMsgA.
        SetThreadEventSource(fds[0], [&, w] {
            ++pumps;
            char c;
            while (::read(fds[0], &c, 1) == 1)
                PostMessage(w, kMsgA, static_cast<WPARAM>(c), 0);
        });
        ready.Set();
        Msg msg;
        while (GetMessage(&msg) > 0)
            DispatchMessage(&msg);
        // Cleared before the window goes, since the callback posts to w.
        SetThreadEventSource(-1, nullptr);
        DestroyWindow(w);
    });
    ready.Wait();
    // The callback has run once before any byte was written.
    ASSERT_TRUE(Eventually([&] { return pumps.load() >= 1; }));  // pumped before blocking
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    // Splits the bytes into separate wakeups of the blocked loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::write(fds[1], "q", 1), 1);
    ui.join();
    // got is filled on the UI thread only and read after the join.
    EXPECT_EQ(std::string(got.begin(), got.end()), "abq");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
