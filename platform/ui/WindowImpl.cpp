// Message-handling objects: WindowImpl routes the messages of the window it
// created or subclassed to ProcessWindowMessage, passes what that leaves to
// the previous procedure or the default one, and lets go of the window after
// WM_NCDESTROY (or when the object goes first).
#include "platform/ui/Window.h"

namespace plat {

WindowImpl::~WindowImpl() {
    *alive_ = false;
    if (hwnd_ && plat::IsWindow(hwnd_) && previous_) SetWindowProc(hwnd_, previous_);
}

WindowHandle WindowImpl::Create(UiCreateParams params) {
    if (hwnd_) return nullptr;
    auto alive = alive_;
    params.proc = [this, alive](WindowHandle h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (!*alive) return DefUiWindowProc(h, m, w, l);
        return Route(h, m, w, l);
    };
    WindowHandle h = CreateUiWindow(params);
    if (!h && *alive) hwnd_ = nullptr;
    return h;
}

bool WindowImpl::SubclassWindow(WindowHandle h) {
    if (hwnd_ || !plat::IsWindow(h)) return false;
    auto alive = alive_;
    WindowProc prev = SetWindowProc(h, [this, alive](WindowHandle hh, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (!*alive) return DefUiWindowProc(hh, m, w, l);
        return Route(hh, m, w, l);
    });
    if (!prev) return false;
    previous_ = std::move(prev);
    hwnd_ = h;
    return true;
}

WindowHandle WindowImpl::UnsubclassWindow() {
    WindowHandle h = hwnd_;
    if (!h || !previous_) return nullptr;
    SetWindowProc(h, previous_);
    previous_ = nullptr;
    hwnd_ = nullptr;
    return h;
}

bool WindowImpl::DestroyWindow() { return hwnd_ && plat::DestroyWindow(hwnd_); }

LRESULT WindowImpl::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (previous_) return CallWindowProc(previous_, hwnd_, msg, wp, lp);
    return DefUiWindowProc(hwnd_, msg, wp, lp);
}

LRESULT WindowImpl::Route(WindowHandle h, UINT msg, WPARAM wp, LPARAM lp) {
    if (!hwnd_) hwnd_ = h;
    auto alive = alive_;
    LRESULT result = 0;
    bool handled = ProcessWindowMessage(h, msg, wp, lp, result);
    if (!*alive) return result;
    if (!handled || msg == WM_NCDESTROY) {
        LRESULT d = DefaultProc(msg, wp, lp);
        if (!handled) result = d;
    }
    if (msg == WM_NCDESTROY && *alive) {
        hwnd_ = nullptr;
        previous_ = nullptr;
        OnFinalMessage(h);
    }
    return result;
}

LRESULT WindowImpl::DefaultProc(UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProc(msg, wp, lp); }

}  // namespace plat
