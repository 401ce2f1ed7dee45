// The input router: keyboard focus, mouse capture, hover and leave
// tracking, the cursor, and the way input from a backend reaches a window.
// A mouse message goes to the capture window, or else to the deepest
// visible, enabled window under the pointer that does not answer
// WM_NCHITTEST with HTTRANSPARENT; a press where the hit-test says
// HTCAPTION drags the top-level window instead. Keys go to the focus window
// when it lies in the top-level window the key came to, else to that window.
#include "platform/ui/Window.h"

#include "platform/ui/Internal.h"

namespace plat {
namespace detail {

RouterState g_router;

namespace {

LRESULT sendHitTest(WindowHandle h, Point screen) {
    return SendMessage(h, WM_NCHITTEST, 0, MakeLParam(screen.x, screen.y));
}

// The deepest visible, enabled window under `p` (client coordinates of h)
// that does not report itself transparent; h itself when no child takes it.
WindowHandle childFromPoint(WindowHandle h, Point p, Point screen) {
    auto kids = GetChildren(h);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        WindowHandle c = *it;
        auto cs = Find(c);
        if (!cs || !HasStyle(c, WS_VISIBLE) || !PtInRect(cs->rect, p)) continue;
        if (!IsWindowEnabled(c)) continue;
        Point inner{p.x - cs->rect.left, p.y - cs->rect.top};
        WindowHandle deeper = childFromPoint(c, inner, screen);
        if (deeper != c) return deeper;
        if (sendHitTest(c, screen) == HTTRANSPARENT) continue;
        return c;
    }
    return h;
}

Point clientOf(WindowHandle target, WindowHandle top, Point topClient) {
    Point o = OriginInTop(target);
    (void)top;
    return Point{topClient.x - o.x, topClient.y - o.y};
}

void setRouterCursor(Cursor c) {
    g_router.cursor = c;
    if (Backend* b = CurrentBackend()) b->SetCursor(c);
}

void routeMouseMove(WindowHandle top, int x, int y) {
    auto ts = Find(top);
    if (!ts) return;
    Point screen{ts->rect.left + x, ts->rect.top + y};
    g_router.cursorPos = screen;
    if (g_router.dragTop == top) {
        MoveWindow(top, ts->rect.left + x - g_router.dragFrom.x, ts->rect.top + y - g_router.dragFrom.y,
                   RectWidth(ts->rect), RectHeight(ts->rect));
        return;
    }
    WindowHandle target = GetCapture();
    if (!target) target = childFromPoint(top, Point{x, y}, screen);
    if (target != g_router.hover) {
        if (g_router.leaveTracked && g_router.leaveTracked != target) {
            PostMessage(g_router.leaveTracked, WM_MOUSELEAVE, 0, 0);
            g_router.leaveTracked = nullptr;
        }
        g_router.hover = target;
    }
    if (!GetCapture()) {
        LRESULT hit = sendHitTest(target, screen);
        if (!SendMessage(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target), MakeLParam(static_cast<int>(hit), WM_MOUSEMOVE)))
            SetCursor(Cursor::Arrow);
    }
    Point c = clientOf(target, top, Point{x, y});
    SendMessage(target, WM_MOUSEMOVE, 0, MakeLParam(c.x, c.y));
}

void routeMouseButton(WindowHandle top, int x, int y, bool down, bool doubleClick) {
    auto ts = Find(top);
    if (!ts) return;
    Point screen{ts->rect.left + x, ts->rect.top + y};
    g_router.cursorPos = screen;
    if (!down && g_router.dragTop == top) {
        g_router.dragTop = nullptr;
        return;
    }
    WindowHandle target = GetCapture();
    if (!target) {
        target = childFromPoint(top, Point{x, y}, screen);
        if (down) {
            LRESULT hit = sendHitTest(target, screen);
            if (hit == HTNOWHERE) return;
            if (hit == HTCAPTION) {
                // The window's own surface: a caption drag.
                if (!CurrentBackend()->NativeDrag()) {
                    g_router.dragTop = top;
                    g_router.dragFrom = Point{x, y};
                }
                return;
            }
        }
    }
    Point c = clientOf(target, top, Point{x, y});
    UINT msg = down ? (doubleClick ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN) : WM_LBUTTONUP;
    SendMessage(target, msg, down ? MK_LBUTTON : 0, MakeLParam(c.x, c.y));
}

void routeMouseLeave(WindowHandle top) {
    (void)top;
    if (GetCapture()) return;
    if (g_router.leaveTracked) {
        PostMessage(g_router.leaveTracked, WM_MOUSELEAVE, 0, 0);
        g_router.leaveTracked = nullptr;
    }
    g_router.hover = nullptr;
}

// Mouse input is queued to the top-level window as one raw message and routed
// when that message is handled, so capture and hover changes made by the
// messages before it are already in effect (a quick press-move-release that
// arrives in one batch still reaches the window that captured the mouse).
enum RawMouse : WPARAM { RawMove, RawDown, RawDoubleClick, RawUp, RawLeave };

}  // namespace

void InputMouseMove(WindowHandle top, int x, int y) { PostMessage(top, kRawMouseMessage, RawMove, MakeLParam(x, y)); }

void InputMouseButton(WindowHandle top, int x, int y, bool down, bool doubleClick) {
    PostMessage(top, kRawMouseMessage, down ? (doubleClick ? RawDoubleClick : RawDown) : RawUp, MakeLParam(x, y));
}

void InputMouseLeave(WindowHandle top) { PostMessage(top, kRawMouseMessage, RawLeave, 0); }

void RouteRawMouse(WindowHandle top, WPARAM kind, LPARAM lp) {
    int x = GetXLParam(lp), y = GetYLParam(lp);
    switch (kind) {
    case RawMove: routeMouseMove(top, x, y); break;
    case RawDown: routeMouseButton(top, x, y, true, false); break;
    case RawDoubleClick: routeMouseButton(top, x, y, true, true); break;
    case RawUp: routeMouseButton(top, x, y, false, false); break;
    case RawLeave: routeMouseLeave(top); break;
    default: break;
    }
}

void InputKey(WindowHandle top, WPARAM vk, bool down) {
    WindowHandle target = GetFocus();
    if (!target || GetTopLevel(target) != top) target = top;
    PostMessage(target, down ? WM_KEYDOWN : WM_KEYUP, vk, 0);
}

void InputChar(WindowHandle top, char32_t ch) {
    WindowHandle target = GetFocus();
    if (!target || GetTopLevel(target) != top) target = top;
    PostMessage(target, WM_CHAR, static_cast<WPARAM>(ch), 0);
}

void InputClose(WindowHandle top) { PostMessage(top, WM_SYSCOMMAND, SC_CLOSE, 0); }

LRESULT HitTestAt(WindowHandle top, int x, int y) {
    auto ts = Find(top);
    if (!ts) return HTNOWHERE;
    Point screen{ts->rect.left + x, ts->rect.top + y};
    WindowHandle target = childFromPoint(top, Point{x, y}, screen);
    if (target != top) return HTCLIENT;
    return sendHitTest(top, screen);
}

}  // namespace detail

using detail::Find;
using detail::g_router;

WindowHandle SetFocus(WindowHandle h) {
    WindowHandle prev = g_router.focus;
    if (h && !Find(h)) return prev;
    if (prev == h) return prev;
    g_router.focus = h;
    if (prev && Find(prev)) SendMessage(prev, WM_KILLFOCUS, reinterpret_cast<WPARAM>(h), 0);
    if (h && g_router.focus == h) SendMessage(h, WM_SETFOCUS, reinterpret_cast<WPARAM>(prev), 0);
    return prev;
}

WindowHandle GetFocus() {
    if (g_router.focus && !Find(g_router.focus)) g_router.focus = nullptr;
    return g_router.focus;
}

WindowHandle SetCapture(WindowHandle h) {
    WindowHandle prev = g_router.capture;
    if (!Find(h)) return prev;
    g_router.capture = h;
    if (prev && prev != h && Find(prev)) SendMessage(prev, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(h));
    return prev;
}

bool ReleaseCapture() {
    WindowHandle old = g_router.capture;
    if (!old) return true;
    g_router.capture = nullptr;
    if (Find(old)) SendMessage(old, WM_CAPTURECHANGED, 0, 0);
    return true;
}

WindowHandle GetCapture() {
    if (g_router.capture && !Find(g_router.capture)) g_router.capture = nullptr;
    return g_router.capture;
}

bool TrackMouseLeave(WindowHandle h) {
    if (!Find(h)) return false;
    if (g_router.hover != h) {
        // The mouse is not over it (any more): leave at once, as Windows does.
        PostMessage(h, WM_MOUSELEAVE, 0, 0);
        return true;
    }
    g_router.leaveTracked = h;
    return true;
}

void SetCursor(Cursor c) {
    if (c != g_router.cursor) detail::setRouterCursor(c);
}

Cursor GetCurrentCursor() { return g_router.cursor; }

Point GetCursorPos() { return g_router.cursorPos; }

}  // namespace plat
