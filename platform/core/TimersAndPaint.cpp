// Timers and paint: SetTimer / KillTimer, invalidation and validation, the
// pacing of paints into frames, and when a waiting thread's next timer or
// frame is due.
#include "platform/core/MessageCore.h"
#include "platform/core/Kernel.h"

#include <climits>

namespace plat {

using namespace core;

namespace core {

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

}  // namespace core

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

void SetThreadPaintInterval(uint32_t intervalMs) {
    ThreadQueue* q = CurrentQueue().get();
    std::lock_guard<std::mutex> guard(q->lock);
    q->pace = PaintPace{};
    q->pace.interval = intervalMs;
}

}  // namespace plat
