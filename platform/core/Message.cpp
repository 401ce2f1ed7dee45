#include "platform/core/Message.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/Kernel.h"
#include "platform/core/Thread.h"

namespace plat {

namespace {

// Lock order: a queue's lock may be held while taking the registry lock,
// never the other way round; no thread holds two queue locks at once.

struct ThreadQueue;

enum SendState : int { kQueued, kRunning, kDone };

struct SendRecord {
    uintptr_t hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    std::atomic<int> state{kQueued};
    std::shared_ptr<ThreadQueue> sender;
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
    int watchesToSkip = 0;  // after a watch that found nothing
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
Registry& Reg() {
    static Registry* reg = new Registry;
    return *reg;
}

uintptr_t H(WindowHandle h) { return reinterpret_cast<uintptr_t>(h); }
WindowHandle W(uintptr_t h) { return reinterpret_cast<WindowHandle>(h); }

std::shared_ptr<WindowRec> Lookup(uintptr_t h) {
    if (h == 0)
        return nullptr;
    auto& reg = Reg();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.windows.find(h);
    return it == reg.windows.end() ? nullptr : it->second;
}

// Runs f on the window's record under the registry lock; `missing` when
// there is no such window.
template <class R, class F>
R WithWindow(WindowHandle hwnd, R missing, F&& f) {
    auto& reg = Reg();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.windows.find(H(hwnd));
    return it == reg.windows.end() ? missing : f(*it->second);
}

std::shared_ptr<const WindowProc> ProcOf(uintptr_t h) {
    auto& reg = Reg();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.windows.find(h);
    return it == reg.windows.end() ? nullptr : it->second->proc;
}

thread_local uint32_t tTid = 0;

uint32_t Tid() {
    if (tTid == 0)
        tTid = static_cast<uint32_t>(::syscall(SYS_gettid));
    return tTid;
}

void DropThreadWindows(ThreadQueue* q);
void CompleteSend(SendRecord* r, LRESULT result);

struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue)
            return;
        DropThreadWindows(queue.get());
        std::deque<SendRecord*> pending;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            queue->dead = true;
            pending.swap(queue->sent);
            for (SendRecord* r : pending)
                r->state.store(kRunning, std::memory_order_relaxed);
            queue->posted.clear();
            queue->timers.clear();
            queue->paints.clear();
            queue->pump = nullptr;
        }
        for (SendRecord* r : pending)
            CompleteSend(r, 0);
    }
};

thread_local QueueHolder tQueue;

const std::shared_ptr<ThreadQueue>& CurrentQueue() {
    if (!tQueue.queue) {
        tQueue.queue = std::make_shared<ThreadQueue>();
        tQueue.queue->tid = Tid();
    }
    return tQueue.queue;
}

void CompleteSend(SendRecord* r, LRESULT result) {
    if (r->detached) {  // nobody waits for it any more
        delete r;
        return;
    }
    // After the state store the sender may return and free the record: keep
    // what we still need first.
    std::shared_ptr<ThreadQueue> sender = std::move(r->sender);
    r->result = result;
    r->state.store(kDone, std::memory_order_release);
    sender->Wake();
}

// Windows of an ending thread vanish without their procedures being called.
void DropThreadWindows(ThreadQueue* q) {
    auto& reg = Reg();
    std::vector<std::shared_ptr<WindowRec>> doomed;  // released outside the lock
    std::lock_guard<std::mutex> guard(reg.lock);
    for (auto it = reg.windows.begin(); it != reg.windows.end();) {
        if (it->second->owner.get() == q) {
            doomed.push_back(it->second);
            it = reg.windows.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& w : doomed) {
        auto parent = reg.windows.find(w->parent);
        if (parent != reg.windows.end()) {
            auto& ch = parent->second->children;
            ch.erase(std::remove(ch.begin(), ch.end(), w->handle), ch.end());
        }
    }
}

LRESULT CallProc(uintptr_t hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto proc = ProcOf(hwnd);
    if (!proc || !*proc)
        return 0;
    return (*proc)(W(hwnd), msg, wParam, lParam);
}

// Handles every message sent to this thread from other threads.
// Returns true if at least one was handled.
bool ProcessSentMessages(ThreadQueue* q) {
    bool any = false;
    for (;;) {
        SendRecord* r;
        {
            std::lock_guard<std::mutex> guard(q->lock);
            if (q->sent.empty())
                return any;
            r = q->sent.front();
            q->sent.pop_front();
            r->state.store(kRunning, std::memory_order_relaxed);
        }
        any = true;
        LRESULT result = 0;
        try {
            result = CallProc(r->hwnd, r->message, r->wParam, r->lParam);
        } catch (...) {
            CompleteSend(r, 0);
            throw;
        }
        CompleteSend(r, result);
    }
}

bool IsSelfOrDescendant(uintptr_t hwnd, uintptr_t ancestor) {
    auto& reg = Reg();
    std::lock_guard<std::mutex> guard(reg.lock);
    while (hwnd != 0) {
        if (hwnd == ancestor)
            return true;
        auto it = reg.windows.find(hwnd);
        if (it == reg.windows.end())
            return false;
        hwnd = it->second->parent;
    }
    return false;
}

struct Filter {
    uintptr_t hwnd;
    UINT min, max;
    bool Number(UINT m) const { return (min == 0 && max == 0) || (m >= min && m <= max); }
    bool Window(uintptr_t h) const { return hwnd == 0 || (h != 0 && IsSelfOrDescendant(h, hwnd)); }
    bool Matches(uintptr_t h, UINT m) const { return Number(m) && Window(h); }
};

// Looks for a message under q->lock. `now` is the current tick.
bool TakeQueued(ThreadQueue* q, Msg* out, const Filter& f, bool remove, uint64_t now) {
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
        if (f.Matches(H(it->hwnd), it->message)) {
            *out = *it;
            if (remove)
                q->posted.erase(it);
            return true;
        }
    }
    if (q->quit && f.Number(WM_QUIT)) {
        *out = Msg{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, static_cast<uint32_t>(now)};
        if (remove)
            q->quit = false;
        return true;
    }
    bool mayPaint = false;
    for (auto it = q->paints.begin(); it != q->paints.end(); ++it) {
        if (!q->pace.MayPaint(it->hwnd, now))
            continue;
        mayPaint = true;
        if (f.Matches(it->hwnd, WM_PAINT)) {
            *out = Msg{W(it->hwnd), WM_PAINT, 0, 0, static_cast<uint32_t>(now)};
            if (remove) {
                q->pace.Took(it->hwnd, now);
                q->paints.erase(it);
            }
            return true;
        }
    }
    if (!mayPaint && q->pace.frameOpen)
        q->pace.Close();
    TimerEntry* best = nullptr;
    for (auto& t : q->timers)
        if (t.due <= now && f.Matches(t.hwnd, WM_TIMER) && (!best || t.due < best->due))
            best = &t;
    if (best) {
        *out = Msg{W(best->hwnd), WM_TIMER, static_cast<WPARAM>(best->id), 0, static_cast<uint32_t>(now)};
        if (remove)
            best->due = now + best->interval;
        return true;
    }
    return false;
}

// Until the next timer, or the next frame for paints that wait for one.
// What the filter excludes does not count: it would never be taken.
int TimeoutUntilNextTimer(ThreadQueue* q, uint64_t now, const Filter& f) {
    uint64_t next = UINT64_MAX;
    for (auto& t : q->timers)
        if (t.due < next && f.Matches(t.hwnd, WM_TIMER))
            next = t.due;
    if (q->pace.nextFrame > now && q->pace.nextFrame < next)
        for (auto& p : q->paints)
            if (f.Matches(p.hwnd, WM_PAINT)) {
                next = q->pace.nextFrame;
                break;
            }
    if (next == UINT64_MAX)
        return -1;
    if (next <= now)
        return 0;
    return static_cast<int>(std::min<uint64_t>(next - now, INT_MAX));
}

// How long a thread that has run out of work keeps watching its queue
// before it sleeps. A synchronous send answered within this time costs
// neither side a sleep and a wake-up, so a worker sending notice after
// notice runs at the pace of the handlers; an idle thread pays it once per
// wake-up. The watch first spins briefly, then yields the processor between
// looks: on a busy machine the thread it waits for may need this very
// processor, and spinning would only keep it out. A watch that finds
// nothing makes the thread's next few waits sleep at once: when the answers
// do not come quickly (an idle program, or a machine so loaded that the
// other thread does not get a processor) the watch is mostly skipped.
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(50);
constexpr int kSpinsBeforeYielding = 64;
constexpr int kWatchesSkippedAfterAMiss = 16;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches until something arrives for the thread (q->arrivals is no longer
// `seen`, read under the lock when the queue was found empty) or done()
// holds: true. False when the watch is over and the thread should sleep.
template <class Done>
bool WatchBeforeSleep(ThreadQueue* q, uint32_t seen, Done done) {
    auto arrived = [&] { return q->arrivals.load(std::memory_order_acquire) != seen || done(); };
    if (q->watchesToSkip > 0) {
        --q->watchesToSkip;
        return arrived();
    }
    for (int i = 0; i < kSpinsBeforeYielding; ++i) {
        if (arrived())
            return true;
        CpuRelax();
    }
    const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
    while (std::chrono::steady_clock::now() < until) {
        if (arrived())
            return true;
        ::sched_yield();
    }
    if (arrived())
        return true;
    q->watchesToSkip = kWatchesSkippedAfterAMiss;
    return false;
}

// Blocks until the wake descriptor or the event source is readable, or the
// timeout passes. The caller has set q->sleeping under the lock.
void Block(ThreadQueue* q, int timeoutMs, bool withSource) {
    pollfd fds[2];
    nfds_t n = 0;
    if (q->wakeFd >= 0)
        fds[n++] = pollfd{q->wakeFd, POLLIN, 0};
    if (withSource && q->sourceFd >= 0)
        fds[n++] = pollfd{q->sourceFd, POLLIN, 0};
    if (q->wakeFd < 0 && (timeoutMs < 0 || timeoutMs > 1))
        timeoutMs = 1;  // no wake descriptor: fall back to polling
    ::poll(fds, n, timeoutMs);
    {
        std::lock_guard<std::mutex> guard(q->lock);
        q->sleeping = false;
    }
    if (q->wakeFd >= 0 && (fds[0].revents & POLLIN))
        q->Drain();
}

// Called when an exception is about to leave a send that is still waiting
// for `r`: afterwards the owner no longer reaches the record. A record still
// queued is withdrawn (never delivered); one whose handler has started is
// waited for, handling sends to this thread meanwhile (their exceptions are
// dropped: one is already on its way out).
void RecallSend(SendRecord& r, ThreadQueue& target, ThreadQueue& me) {
    {
        std::lock_guard<std::mutex> guard(target.lock);
        if (r.state.load(std::memory_order_relaxed) == kQueued) {
            target.sent.erase(std::find(target.sent.begin(), target.sent.end(), &r));
            return;
        }
    }
    for (;;) {
        try {
            ProcessSentMessages(&me);
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> guard(me.lock);
            if (r.state.load(std::memory_order_acquire) == kDone)
                return;
            if (!me.sent.empty())
                continue;
            me.sleeping = true;
        }
        Block(&me, -1, false);
    }
}

// While a thread is kept busy by sends it handles inside its fetch, its
// event source is still pumped this often.
constexpr uint64_t kPumpWhileBusyMs = 10;

// The fetch behind GetMessage, PeekMessage and WaitMessage. With nothing to
// take it pumps the event source once, then (when it may block) watches the
// queue for a moment, then sleeps until something arrives or the next timer
// or frame of paints is due. `watched`: a watch found nothing; sleep next.
bool Fetch(Msg* out, const Filter& f, bool remove, bool block) {
    ThreadQueue* q = CurrentQueue().get();
    enum { kPump, kWatch, kSleep } next;
    bool pumped = false, watched = false;
    uint64_t pumpedAt = 0;
    for (;;) {
        ProcessSentMessages(q);
        int timeout = -1;
        uint32_t seen = 0;
        {
            std::lock_guard<std::mutex> guard(q->lock);
            if (!q->sent.empty())
                continue;
            const uint64_t now = GetTickCount64();
            if (TakeQueued(q, out, f, remove, now))
                return true;
            if (!pumped && q->pump) {
                next = kPump;
                pumpedAt = now;
            } else {
                if (!block)
                    return false;
                timeout = TimeoutUntilNextTimer(q, now, f);
                next = watched || timeout == 0 ? kSleep : kWatch;
                if (next == kSleep)
                    q->sleeping = true;
                else
                    seen = q->arrivals.load(std::memory_order_relaxed);
            }
        }
        if (next == kPump) {
            pumped = true;
            auto pump = q->pump;  // the pump may replace itself
            pump();
        } else if (next == kWatch) {
            watched = !WatchBeforeSleep(q, seen, [] { return false; });
            if (!watched && GetTickCount64() >= pumpedAt + kPumpWhileBusyMs)
                pumped = false;
        } else {
            Block(q, timeout, true);
            pumped = watched = false;
        }
    }
}

}  // namespace

// ------------------------------------------------------------- windows

bool RegisterWindowClass(const WindowClass& cls) {
    if (cls.name.empty())
        return false;
    auto& reg = Reg();
    std::lock_guard<std::mutex> guard(reg.lock);
    return reg.classes.emplace(cls.name, std::make_shared<const WindowProc>(cls.proc)).second;
}

bool IsWindowClassRegistered(std::string_view name) {
    auto& reg = Reg();
    std::lock_guard<std::mutex> guard(reg.lock);
    return reg.classes.count(std::string(name)) != 0;
}

WindowHandle CreateWindow(const CreateParams& params) {
    auto rec = std::make_shared<WindowRec>();
    rec->owner = CurrentQueue();
    rec->className = params.className;
    rec->title = params.title;
    rec->id = params.id;
    rec->style = params.style;
    rec->userData = params.userData;
    auto& reg = Reg();
    {
        std::lock_guard<std::mutex> guard(reg.lock);
        if (params.proc) {
            rec->proc = std::make_shared<const WindowProc>(params.proc);
        } else {
            auto it = reg.classes.find(params.className);
            if (it == reg.classes.end())
                return nullptr;
            rec->proc = it->second;
        }
        WindowRec* parent = nullptr;
        if (params.parent == kMessageOnlyParent) {
            rec->messageOnly = true;
        } else if (params.parent) {
            auto it = reg.windows.find(H(params.parent));
            if (it == reg.windows.end() || it->second->destroying)
                return nullptr;
            parent = it->second.get();
            rec->parent = parent->handle;
        }
        rec->handle = reg.nextHandle;
        reg.nextHandle += 4;
        if (parent)
            parent->children.push_back(rec->handle);
        reg.windows.emplace(rec->handle, rec);
    }
    const uintptr_t h = rec->handle;
    if (CallProc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&params)) == -1) {
        DestroyWindow(W(h));
        return nullptr;
    }
    return IsWindow(W(h)) ? W(h) : nullptr;
}

bool DestroyWindow(WindowHandle hwnd) {
    const uintptr_t h = H(hwnd);
    auto rec = Lookup(h);
    if (!rec || rec->owner->tid != Tid())
        return false;
    auto& reg = Reg();
    std::vector<uintptr_t> children;
    {
        std::lock_guard<std::mutex> guard(reg.lock);
        if (rec->destroying)
            return true;
        rec->destroying = true;
    }
    CallProc(h, WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> guard(reg.lock);
        children = rec->children;
    }
    for (uintptr_t child : children)
        DestroyWindow(W(child));
    CallProc(h, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> guard(reg.lock);
        reg.windows.erase(h);
        auto parent = reg.windows.find(rec->parent);
        if (parent != reg.windows.end()) {
            auto& ch = parent->second->children;
            ch.erase(std::remove(ch.begin(), ch.end(), h), ch.end());
        }
    }
    ThreadQueue* q = rec->owner.get();
    std::vector<SendRecord*> dropped;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        for (auto it = q->sent.begin(); it != q->sent.end();) {
            if ((*it)->hwnd == h) {
                // Out of the queue but not yet completed: a cancelled sender
                // must wait for the completion, not look for it in the queue.
                (*it)->state.store(kRunning, std::memory_order_relaxed);
                dropped.push_back(*it);
                it = q->sent.erase(it);
            } else {
                ++it;
            }
        }
        q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                       [h](const TimerEntry& t) { return t.hwnd == h; }),
                        q->timers.end());
        q->paints.erase(std::remove_if(q->paints.begin(), q->paints.end(),
                                       [h](const PaintEntry& p) { return p.hwnd == h; }),
                        q->paints.end());
    }
    for (SendRecord* r : dropped)
        CompleteSend(r, 0);
    return true;
}

bool IsWindow(WindowHandle hwnd) { return Lookup(H(hwnd)) != nullptr; }

bool IsMessageOnlyWindow(WindowHandle hwnd) {
    auto rec = Lookup(H(hwnd));
    return rec && rec->messageOnly;
}

WindowHandle GetParent(WindowHandle hwnd) {
    auto rec = Lookup(H(hwnd));
    return rec ? W(rec->parent) : nullptr;
}

int GetWindowId(WindowHandle hwnd) {
    auto rec = Lookup(H(hwnd));
    return rec ? rec->id : 0;
}

WindowHandle GetChildById(WindowHandle parent, int id) {
    auto& reg = Reg();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.windows.find(H(parent));
    if (it == reg.windows.end())
        return nullptr;
    for (uintptr_t child : it->second->children) {
        auto c = reg.windows.find(child);
        if (c != reg.windows.end() && c->second->id == id)
            return W(child);
    }
    return nullptr;
}

std::string GetWindowClassName(WindowHandle hwnd) {
    auto rec = Lookup(H(hwnd));
    return rec ? rec->className : std::string();
}

uint32_t GetWindowStyle(WindowHandle hwnd) {
    return WithWindow(hwnd, uint32_t{0}, [](WindowRec& w) { return w.style; });
}

void SetWindowStyle(WindowHandle hwnd, uint32_t style) {
    WithWindow(hwnd, 0u, [&](WindowRec& w) { return w.style = style; });
}

uint32_t GetWindowThreadId(WindowHandle hwnd) {
    auto rec = Lookup(H(hwnd));
    return rec ? rec->owner->tid : 0;
}

uint32_t GetCurrentThreadId() { return Tid(); }

uintptr_t GetWindowUserData(WindowHandle hwnd) {
    return WithWindow(hwnd, uintptr_t{0}, [](WindowRec& w) { return w.userData; });
}

uintptr_t SetWindowUserData(WindowHandle hwnd, uintptr_t value) {
    return WithWindow(hwnd, uintptr_t{0}, [&](WindowRec& w) { return std::exchange(w.userData, value); });
}

WindowProc SetWindowProc(WindowHandle hwnd, WindowProc proc) {
    return WithWindow(hwnd, WindowProc{}, [&](WindowRec& w) {
        auto previous = std::exchange(w.proc, std::make_shared<const WindowProc>(std::move(proc)));
        return previous ? *previous : WindowProc{};
    });
}

LRESULT CallWindowProc(const WindowProc& proc, WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

LRESULT DefWindowProc(WindowHandle hwnd, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_CLOSE)
        DestroyWindow(hwnd);
    return 0;
}

UINT RegisterWindowMessage(std::string_view name) {
    if (name.empty())
        return 0;
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto& reg = Reg();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.messages.find(key);
    if (it != reg.messages.end())
        return it->second;
    if (reg.nextMessage > kRegisteredMessageLast)
        return 0;
    const UINT number = reg.nextMessage++;
    reg.messages.emplace(std::move(key), number);
    return number;
}

// ------------------------------------------------------------- messages

LRESULT SendMessage(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return SendMessage(hwnd, msg, wParam, lParam, nullptr);
}

LRESULT SendMessage(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                    std::shared_ptr<const void> keepAlive) {
    auto rec = Lookup(H(hwnd));
    if (!rec)
        return 0;
    // Held for the whole wait: the owner thread may end meanwhile.
    std::shared_ptr<ThreadQueue> target = rec->owner;
    if (target->tid == Tid())
        return CallProc(H(hwnd), msg, wParam, lParam);

    const auto& me = CurrentQueue();
    CancelWakeScope scope(&ThreadQueue::WakeHook, me.get());
    if (scope.Cancelled())
        return 0;
    // On the heap only when the queue may have to take it over.
    std::unique_ptr<SendRecord> owned = keepAlive ? std::make_unique<SendRecord>() : nullptr;
    SendRecord local;
    SendRecord& r = owned ? *owned : local;
    r.hwnd = H(hwnd);
    r.message = msg;
    r.wParam = wParam;
    r.lParam = lParam;
    r.sender = me;
    bool wakeTarget;
    {
        std::lock_guard<std::mutex> guard(target->lock);
        if (target->dead)
            return 0;
        target->sent.push_back(&r);
        wakeTarget = target->Arrived();
    }
    if (wakeTarget)
        target->Signal();

    rec.reset();
    bool mayAbandon = true, watched = false;
    for (;;) {
        if (r.state.load(std::memory_order_acquire) == kDone)
            return r.result;
        if (mayAbandon && scope.Cancelled()) {
            std::lock_guard<std::mutex> guard(target->lock);
            if (r.state.load(std::memory_order_relaxed) == kQueued) {
                if (owned) {
                    // Still delivered later; the queue frees the record.
                    r.keepAlive = std::move(keepAlive);
                    r.sender.reset();
                    r.detached = true;
                    owned.release();
                } else {
                    target->sent.erase(std::find(target->sent.begin(), target->sent.end(), &r));
                }
                return 0;
            }
            mayAbandon = false;  // the handler runs: wait for it to finish
        }
        // Stay responsive to sends aimed at this thread while waiting.
        try {
            ProcessSentMessages(me.get());
        } catch (...) {
            RecallSend(r, *target, *me);
            throw;
        }
        uint32_t seen = 0;
        {
            std::lock_guard<std::mutex> guard(me->lock);
            if (!me->sent.empty() || r.state.load(std::memory_order_acquire) == kDone ||
                (mayAbandon && scope.Cancelled()))
                continue;
            if (watched)
                me->sleeping = true;
            else
                seen = me->arrivals.load(std::memory_order_relaxed);
        }
        if (!watched) {
            // The owner usually answers within the watch: no sleep then.
            // `watched`: it did not; sleep next time round.
            watched = !WatchBeforeSleep(me.get(), seen, [&] { return r.state.load(std::memory_order_acquire) == kDone; });
            continue;
        }
        Block(me.get(), -1, false);
        watched = false;
    }
}

bool PostMessage(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> target;
    if (hwnd == nullptr) {
        target = CurrentQueue();
    } else {
        auto rec = Lookup(H(hwnd));
        if (!rec)
            return false;
        target = rec->owner;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> guard(target->lock);
        if (target->dead)
            return false;
        target->posted.push_back(Msg{hwnd, msg, wParam, lParam, GetTickCount()});
        wake = target->Arrived();
    }
    if (wake)
        target->Signal();
    return true;
}

void PostQuitMessage(int exitCode) {
    ThreadQueue* q = CurrentQueue().get();
    std::lock_guard<std::mutex> guard(q->lock);
    q->quit = true;
    q->quitCode = exitCode;
}

int GetMessage(Msg* msg, WindowHandle hwnd, UINT min, UINT max) {
    if (hwnd && !IsWindow(hwnd))
        return -1;
    Fetch(msg, Filter{H(hwnd), min, max}, true, true);
    return msg->message == WM_QUIT ? 0 : 1;
}

bool PeekMessage(Msg* msg, WindowHandle hwnd, UINT min, UINT max, UINT flags) {
    if (hwnd && !IsWindow(hwnd))
        return false;
    return Fetch(msg, Filter{H(hwnd), min, max}, (flags & PM_REMOVE) != 0, false);
}

void WaitMessage() {
    Msg ignored;
    Fetch(&ignored, Filter{0, 0, 0}, false, true);
}

LRESULT DispatchMessage(const Msg* msg) {
    if (!msg || !msg->hwnd)
        return 0;
    auto rec = Lookup(H(msg->hwnd));
    if (!rec || rec->owner->tid != Tid())
        return 0;
    return CallProc(H(msg->hwnd), msg->message, msg->wParam, msg->lParam);
}

bool TranslateMessage(const Msg*) { return false; }

// ------------------------------------------------------------- timers, paint

uintptr_t SetTimer(WindowHandle hwnd, uintptr_t id, uint32_t intervalMs) {
    auto rec = Lookup(H(hwnd));
    if (!rec)
        return 0;
    if (intervalMs == 0)
        intervalMs = 1;
    ThreadQueue* q = rec->owner.get();
    {
        std::lock_guard<std::mutex> guard(q->lock);
        if (q->dead)
            return 0;
        const uint64_t due = GetTickCount64() + intervalMs;
        auto it = std::find_if(q->timers.begin(), q->timers.end(),
                               [&](const TimerEntry& t) { return t.hwnd == H(hwnd) && t.id == id; });
        if (it != q->timers.end()) {
            it->interval = intervalMs;
            it->due = due;
        } else {
            q->timers.push_back(TimerEntry{H(hwnd), id, intervalMs, due});
        }
    }
    q->Wake();  // its wait may need a shorter timeout now
    return id ? id : 1;
}

bool KillTimer(WindowHandle hwnd, uintptr_t id) {
    auto rec = Lookup(H(hwnd));
    if (!rec)
        return false;
    ThreadQueue* q = rec->owner.get();
    std::lock_guard<std::mutex> guard(q->lock);
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const TimerEntry& t) { return t.hwnd == H(hwnd) && t.id == id; });
    if (it == q->timers.end())
        return false;
    q->timers.erase(it);
    return true;
}

bool InvalidateRect(WindowHandle hwnd, const Rect* rect) {
    auto rec = Lookup(H(hwnd));
    if (!rec)
        return false;
    if (rect && rect->Empty())
        return true;
    ThreadQueue* q = rec->owner.get();
    {
        std::lock_guard<std::mutex> guard(q->lock);
        auto it = std::find_if(q->paints.begin(), q->paints.end(),
                               [&](const PaintEntry& p) { return p.hwnd == H(hwnd); });
        if (it == q->paints.end()) {
            q->paints.push_back(PaintEntry{H(hwnd), rect == nullptr, rect ? *rect : Rect{}});
        } else if (!it->whole) {
            if (!rect) {
                it->whole = true;
            } else {
                it->rect.left = std::min(it->rect.left, rect->left);
                it->rect.top = std::min(it->rect.top, rect->top);
                it->rect.right = std::max(it->rect.right, rect->right);
                it->rect.bottom = std::max(it->rect.bottom, rect->bottom);
            }
        }
    }
    q->Wake();
    return true;
}

bool GetUpdateRect(WindowHandle hwnd, Rect* out) {
    auto rec = Lookup(H(hwnd));
    if (!rec)
        return false;
    ThreadQueue* q = rec->owner.get();
    std::lock_guard<std::mutex> guard(q->lock);
    for (auto& p : q->paints) {
        if (p.hwnd == H(hwnd)) {
            if (out)
                *out = p.whole ? Rect{0, 0, INT_MAX, INT_MAX} : p.rect;
            return true;
        }
    }
    return false;
}

bool ValidateRect(WindowHandle hwnd) {
    auto rec = Lookup(H(hwnd));
    if (!rec)
        return false;
    ThreadQueue* q = rec->owner.get();
    std::lock_guard<std::mutex> guard(q->lock);
    q->paints.erase(std::remove_if(q->paints.begin(), q->paints.end(),
                                   [&](const PaintEntry& p) { return p.hwnd == H(hwnd); }),
                    q->paints.end());
    return true;
}

QueueStatus GetQueueStatus() {
    ThreadQueue* q = CurrentQueue().get();
    QueueStatus status;
    std::lock_guard<std::mutex> guard(q->lock);
    status.sent = q->sent.size();
    status.posted = q->posted.size();
    status.quit = q->quit;
    status.paints = q->paints.size();
    const uint64_t now = GetTickCount64();
    for (auto& t : q->timers)
        status.timersDue += t.due <= now ? 1 : 0;
    return status;
}

// ------------------------------------------------------------- event source

void SetThreadEventSource(int fd, std::function<void()> pump) {
    ThreadQueue* q = CurrentQueue().get();
    if (fd < 0 || !pump) {
        q->sourceFd = -1;
        q->pump = nullptr;
    } else {
        q->sourceFd = fd;
        q->pump = std::move(pump);
    }
}

void SetThreadPaintInterval(uint32_t intervalMs) {
    ThreadQueue* q = CurrentQueue().get();
    std::lock_guard<std::mutex> guard(q->lock);
    q->pace = PaintPace{};
    q->pace.interval = intervalMs;
}

void WakeThreadOf(WindowHandle hwnd) {
    auto rec = Lookup(H(hwnd));
    if (rec)
        rec->owner->Wake();
}

}  // namespace plat
