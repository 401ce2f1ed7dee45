#pragma once
// Inside the message core: what its files share. Not for use outside
// platform/core.
//
// - ThreadQueue: a thread's queue (sent, posted, quit, paints, timers), its
//   wake-up descriptor and event source; SendRecord: one send in it. Every
//   thread gets its queue on first use (ThreadQueue.cpp).
// - The window registry: window records, classes and registered message
//   names under one lock (WindowRegistry.cpp).
// - The pieces that sends and fetches share: handling sent messages
//   (SynchronousSend.cpp), taking the next queued message (PostAndFetch.cpp),
//   when the next timer or frame of paints is due (TimersAndPaint.cpp), and
//   how a thread waits for its queue (QueueWait.cpp).
//
// Lock order: a queue's lock may be held while taking the registry lock,
// never the other way round; no thread holds two queue locks at once.
#include <errno.h>
#include <unistd.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/Message.h"

namespace plat::core {

struct ThreadQueue;

// A send's state: its phase, which only the owner thread moves on (queued →
// running → done), and two flags for the hand-back to a sender that sleeps.
enum SendState : int { kQueued = 0, kRunning = 1, kDone = 2 };
constexpr int kPhase = 3;
// Set by a sender about to sleep in poll (cleared when it wakes): whoever
// completes the send then signals it. Without it the completion touches
// nothing of the sender's but the record.
constexpr int kSenderAsleep = 4;
// Set after that signal: the record and the sender's queue are no longer
// used, and the sender may return.
constexpr int kSignalled = 8;

inline int PhaseOf(const std::atomic<int>& state) { return state.load(std::memory_order_acquire) & kPhase; }

struct SendRecord {
    uintptr_t hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    std::atomic<int> state{kQueued};
    // The waiting sender's queue: alive while it waits, which it does until
    // the send is done (and, if it slept, signalled).
    ThreadQueue* sender = nullptr;
    // Set (under the owner queue's lock, while still queued) when a cancelled
    // sender has left: the record then belongs to the queue, which frees it
    // once the message has been handled, and `keepAlive` holds the sender's
    // data until then.
    bool detached = false;
    std::shared_ptr<const void> keepAlive;
};

struct PaintEntry {
    uintptr_t hwnd;
    bool whole;
    Rect rect;
};

// Paint pacing (SetThreadPaintInterval). Paints come in frames: a frame opens
// with the first paint taken once `nextFrame` has come, and lets every window
// paint once; a window invalidated again after its paint in the frame waits
// for the next frame, which opens `interval` ms after this one did. The frame
// closes as soon as no pending paint may be taken in it (so every paint the
// batch needs is done before the thread turns idle and shows it).
struct PaintPace {
    uint32_t interval = 0;  // ms; 0: no pacing
    bool frameOpen = false;
    uint64_t nextFrame = 0;
    std::vector<uintptr_t> painted;  // in the open frame

    bool MayPaint(uintptr_t hwnd, uint64_t now) const {
        return interval == 0 || now >= nextFrame ||
               (frameOpen && std::find(painted.begin(), painted.end(), hwnd) == painted.end());
    }
    void Took(uintptr_t hwnd, uint64_t now) {
        if (interval == 0)
            return;
        if (now >= nextFrame) {
            frameOpen = true;
            nextFrame = now + interval;
            painted.clear();
        }
        painted.push_back(hwnd);
    }
    void Close() {
        frameOpen = false;
        painted.clear();
    }
};

struct TimerEntry {
    uintptr_t hwnd;
    uintptr_t id;
    uint32_t interval;
    uint64_t due;
};

struct ThreadQueue {
    uint32_t tid = 0;
    int wakeFd = -1;

    std::mutex lock;
    std::deque<SendRecord*> sent;
    std::deque<Msg> posted;
    bool quit = false;
    int quitCode = 0;
    std::vector<PaintEntry> paints;  // in order of first invalidation
    PaintPace pace;
    std::vector<TimerEntry> timers;
    bool sleeping = false;  // blocked (or about to block) in poll on wakeFd
    bool dead = false;      // the thread has ended
    // Bumped (under `lock`) whenever something is queued for the thread or it
    // is woken: a thread that spins before it sleeps watches this.
    std::atomic<uint32_t> arrivals{0};

    // Owner thread only.
    int sourceFd = -1;
    int watchesToSkip = 0;  // after watches that found nothing (QueueWait.cpp)
    int missesInARow = 0;
    std::function<void()> pump;

    ThreadQueue() { wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
    ~ThreadQueue() {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // Under `lock`, after queueing something for the owner: true when the
    // owner sleeps in poll and must be signalled (after the lock is let go).
    bool Arrived() {
        arrivals.fetch_add(1, std::memory_order_release);
        return std::exchange(sleeping, false);
    }
    // Wakes the owner, from poll or from its spin. Must not be called with
    // `lock` held.
    void Wake() {
        bool write;
        {
            std::lock_guard<std::mutex> guard(lock);
            write = Arrived();
        }
        if (write)
            Signal();
    }
    void Signal() {
        if (wakeFd >= 0) {
            uint64_t one = 1;
            ssize_t rc;
            do {
                rc = ::write(wakeFd, &one, sizeof one);
            } while (rc < 0 && errno == EINTR);
        }
    }
    void Drain() {
        if (wakeFd >= 0) {
            uint64_t value;
            while (::read(wakeFd, &value, sizeof value) < 0 && errno == EINTR) {
            }
        }
    }
    static void WakeHook(void* self) { static_cast<ThreadQueue*>(self)->Wake(); }
};

struct WindowRec {
    uintptr_t handle = 0;
    std::shared_ptr<ThreadQueue> owner;
    std::shared_ptr<const WindowProc> proc;
    std::string className;
    std::string title;
    uintptr_t parent = 0;  // 0: none (top-level or message-only)
    bool messageOnly = false;
    int id = 0;
    uint32_t style = 0;
    uintptr_t userData = 0;
    bool destroying = false;
    std::vector<uintptr_t> children;
};

struct Registry {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<WindowRec>> windows;
    uintptr_t nextHandle = 0x10000;
    std::unordered_map<std::string, std::shared_ptr<const WindowProc>> classes;
    std::unordered_map<std::string, UINT> messages;
    UINT nextMessage = kRegisteredMessageFirst;
};

// Process-wide and never destroyed: workers may still use it during exit.
inline Registry& Reg() {
    static Registry* reg = new Registry;
    return *reg;
}

inline uintptr_t H(WindowHandle h) { return reinterpret_cast<uintptr_t>(h); }
inline WindowHandle W(uintptr_t h) { return reinterpret_cast<WindowHandle>(h); }

std::shared_ptr<WindowRec> Lookup(uintptr_t h);
std::shared_ptr<const WindowProc> ProcOf(uintptr_t h);

// Runs f on the window's record under the registry lock; `missing` when
// there is no such window.
template <class R, class F>
R WithWindow(WindowHandle hwnd, R missing, F&& f) {
    auto& reg = Reg();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.windows.find(H(hwnd));
    return it == reg.windows.end() ? missing : f(*it->second);
}

// The calling thread's kernel id and its queue (created on first use).
uint32_t Tid();
const std::shared_ptr<ThreadQueue>& CurrentQueue();

// Windows of an ending thread vanish without their procedures being called.
void DropThreadWindows(ThreadQueue* q);
LRESULT CallProc(uintptr_t hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Hands a handled (or dropped) send back to its sender with its result.
void CompleteSend(SendRecord* r, LRESULT result);
// Handles every message sent to this thread from other threads.
// Returns true if at least one was handled.
bool ProcessSentMessages(ThreadQueue* q);

bool IsSelfOrDescendant(uintptr_t hwnd, uintptr_t ancestor);

struct Filter {
    uintptr_t hwnd;
    UINT min, max;
    bool Number(UINT m) const { return (min == 0 && max == 0) || (m >= min && m <= max); }
    bool Window(uintptr_t h) const { return hwnd == 0 || (h != 0 && IsSelfOrDescendant(h, hwnd)); }
    bool Matches(uintptr_t h, UINT m) const { return Number(m) && Window(h); }
};

// The fetch behind GetMessage, PeekMessage and WaitMessage.
bool Fetch(Msg* out, const Filter& f, bool remove, bool block);
// Until the next timer, or the next frame for paints that wait for one, in
// ms (-1: none). What the filter excludes does not count.
int TimeoutUntilNextTimer(ThreadQueue* q, uint64_t now, const Filter& f);

// Watches the queue for a moment before the thread sleeps: true when
// something arrived (q->arrivals is no longer `seen`, read under the lock
// when the queue was found empty) or the send whose state is `sendState` is
// done; false when the thread should sleep.
bool WatchBeforeSleep(ThreadQueue* q, uint32_t seen, const std::atomic<int>* sendState = nullptr);
// Blocks until the wake descriptor or the event source is readable, or the
// timeout passes. The caller has set q->sleeping under the lock.
void Block(ThreadQueue* q, int timeoutMs, bool withSource);

}  // namespace plat::core
