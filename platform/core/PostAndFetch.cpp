// Posted messages and the fetch: PostMessage, the quit request, and
// GetMessage / PeekMessage / WaitMessage taking the next message in its
// order (sent first, then posted, quit, paint, timer) or waiting for one.
#include "platform/core/MessageCore.h"
#include "platform/core/Kernel.h"

namespace plat {

using namespace core;

namespace {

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

// While a thread is kept busy by sends it handles inside its fetch, its
// event source is still pumped this often.
constexpr uint64_t kPumpWhileBusyMs = 10;

}  // namespace

namespace core {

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
            watched = !WatchBeforeSleep(q, seen);
            if (!watched && GetTickCount64() >= pumpedAt + kPumpWhileBusyMs)
                pumped = false;
        } else {
            Block(q, timeout, true);
            pumped = watched = false;
        }
    }
}

}  // namespace core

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

}  // namespace plat
