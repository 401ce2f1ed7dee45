// The message core: window handles, per-thread message queues, sent and
// posted messages, timers, paint, and the hook through which a display
// backend feeds its events into the queue. Headless: no display library.
//
// Windows and threads
//   A window belongs to the thread that created it; that thread owns a
//   message queue (created on first use). WindowHandle values are opaque,
//   pointer-sized, never dereferenced and never reused within a process; the
//   registry validates them, so a stale handle is simply "not a window".
//   A window has a window procedure, a class name, a parent, an id and one
//   user-data slot. Parent kMessageOnlyParent makes a message-only window
//   (never shown; used to receive messages on the owner thread).
//   Destroying a window: must be done on its owner thread. The procedure gets
//   WM_DESTROY (children are destroyed after it, depth first), then
//   WM_NCDESTROY; the handle is then invalid, its timers, paint and pending
//   sends are dropped (waiting senders get 0), and later sends return 0.
//   When a thread exits, its remaining windows are destroyed without calling
//   their procedures.
//
// SendMessage(hwnd, ...)
//   - invalid or destroyed window: returns 0 at once;
//   - window of the calling thread: calls its procedure directly;
//   - window of another thread: queues the message to the owner thread and
//     blocks until the owner has handled it, returning the procedure's
//     result. The owner handles sent messages whenever it fetches messages
//     (GetMessage, PeekMessage, nested loops, and while it waits for a send
//     of its own), in the order they arrived, before anything posted.
//     If the window is destroyed, or its thread ends, before the message is
//     handled, the sender gets 0.
//   - cancellation: a sender that is a cancelled worker (Thread.h) stops
//     waiting for a message that has not started yet: the message is taken
//     out of the queue and never delivered, and SendMessage returns 0. A
//     message whose handler has started is waited for to the end (the
//     handler may be reading the sender's data) and its result returned. A
//     worker that is already cancelled when it sends to another thread
//     delivers nothing and gets 0. (Sends to the caller's own windows are
//     direct calls and ignore cancellation.) The overload with a keep-alive
//     instead leaves the message queued when its sender is cancelled: the
//     send returns 0 at once, the message is still handled later, and the
//     keep-alive is released after its handler has run.
//     A thread that sends while it owns windows keeps handling messages sent
//     to it by others during the wait, so two threads sending to each other
//     do not deadlock. An exception from one of those handlers leaves
//     SendMessage, but never before the owner has let go of the message: one
//     not yet started is withdrawn and never delivered (both forms), one whose
//     handler has started is waited for to the end (exceptions of handlers
//     run during that last wait are dropped).
//     So data passed by address stays valid for the whole handling as long as
//     the caller keeps it alive until SendMessage returns; that is the
//     caller's only duty.
//   - cost: a waiting thread (the sender for its answer, the owner for its
//     queue) watches for about 50 microseconds before it sleeps, so a worker
//     that sends notice after notice, each answered quickly, costs neither
//     side a sleep and a wake-up. A few watches in a row that find nothing
//     make the next few waits of that thread sleep at once, so an idle
//     thread, or one whose partner gets no processor, rarely pays for it.
//     Handing the answer back touches only the message's own record unless
//     the sender has gone to sleep; only then is it woken.
//
// Fetching (GetMessage / PeekMessage)
//   Each fetch first handles all pending sent messages, then returns the
//   first match in this order:
//     1. posted messages (PostMessage; input posted by the event source pump)
//     2. WM_QUIT, once PostQuitMessage has been called on the thread
//     3. WM_PAINT for the first window with a pending invalidation
//     4. WM_TIMER for the first due timer
//   so paint and timers are generated only when nothing else is queued.
//   Invalidations of a window coalesce into one WM_PAINT; retrieving it with
//   PM_REMOVE (or GetMessage) clears the window's pending paint, so an
//   invalidation made while painting schedules the next paint.
//   Paint pacing: a thread whose windows reach a screen can set a frame
//   interval (SetThreadPaintInterval). Its paints then come in frames at
//   least that far apart: a frame starts with the first paint taken once
//   the interval has passed, and in it each pending window is painted once,
//   including windows invalidated during the frame that it has not painted
//   yet; a window invalidated again after its paint waits for the next
//   frame. Until then the paint is not fetched (the thread sleeps or handles
//   other messages), so a window invalidated a thousand times in a frame is
//   painted once, and its last state at the start of the next frame. A timer has
//   at most one WM_TIMER outstanding; retrieving it re-arms the timer for
//   now + its interval (missed ticks are not caught up). WM_QUIT carries the
//   exit code in wParam; GetMessage returns 0 for it and the quit request
//   is cleared.
//   Filters: hwnd null matches every message of the thread; otherwise the
//   window and its descendants. min == max == 0 matches every number.
//
// Event source hook (for a display backend)
//   SetThreadEventSource(fd, pump) makes the calling thread's blocking waits
//   poll fd together with the queue's own wake-up descriptor (an eventfd
//   that is signalled whenever something is queued for the thread from
//   another thread or a timer changes). pump() is called on that thread
//   before each block and whenever fd becomes readable; it should drain the
//   backend's events and turn them into queue messages with PostMessage (or
//   handle them directly). The pump is never called while the queue holds
//   anything, nor from inside a send's wait. fd -1 removes the source.
//
// Message numbers keep the values the program knows: WM_APP ranges are for
// the program's own messages; RegisterWindowMessage returns numbers in
// 0xC000..0xFFFF, the same number for the same name (names compare without
// regard to ASCII case), never colliding with WM_USER or WM_APP messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

struct OpaqueWindow;
using WindowHandle = OpaqueWindow*;
using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

inline const WindowHandle kMessageOnlyParent =
    reinterpret_cast<WindowHandle>(static_cast<intptr_t>(-3));

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
inline constexpr UINT kRegisteredMessageFirst = 0xC000;
inline constexpr UINT kRegisteredMessageLast = 0xFFFF;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

struct Msg {
    WindowHandle hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    uint32_t time = 0;  // GetTickCount() when queued or generated
};

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool Empty() const { return right <= left || bottom <= top; }
};

using WindowProc = std::function<LRESULT(WindowHandle, UINT, WPARAM, LPARAM)>;

// A window class: a name and the procedure windows of the class start with.
// Registering a name twice fails (returns false) and keeps the first.
struct WindowClass {
    std::string name;
    WindowProc proc;
};
bool RegisterWindowClass(const WindowClass& cls);
bool IsWindowClassRegistered(std::string_view name);

struct CreateParams {
    std::string className;          // must be registered unless proc is set
    WindowProc proc;                // overrides the class procedure when set
    WindowHandle parent = nullptr;  // null, kMessageOnlyParent, or a window
    int id = 0;                     // control id (GetWindowId)
    uintptr_t userData = 0;         // initial user-data slot
    std::string title;
    uint32_t style = 0;             // kept for the window layer, not used here
};

// Creates a window owned by the calling thread and sends it WM_CREATE
// (lParam = address of the CreateParams). If the procedure returns -1 the
// window is destroyed and null returned. Null also for an unknown class or a
// parent that is not a window.
WindowHandle CreateWindow(const CreateParams& params);
bool DestroyWindow(WindowHandle hwnd);  // false: not a window / not owner thread
bool IsWindow(WindowHandle hwnd);
bool IsMessageOnlyWindow(WindowHandle hwnd);
WindowHandle GetParent(WindowHandle hwnd);  // null for top-level and message-only
int GetWindowId(WindowHandle hwnd);
WindowHandle GetChildById(WindowHandle parent, int id);
std::string GetWindowClassName(WindowHandle hwnd);
uint32_t GetWindowStyle(WindowHandle hwnd);
void SetWindowStyle(WindowHandle hwnd, uint32_t style);
uint32_t GetWindowThreadId(WindowHandle hwnd);  // 0 when not a window
uint32_t GetCurrentThreadId();                  // kernel thread id

// The user-data slot; SetWindowUserData returns the previous value.
uintptr_t GetWindowUserData(WindowHandle hwnd);
uintptr_t SetWindowUserData(WindowHandle hwnd, uintptr_t value);

// Replaces the window procedure and returns the previous one (empty when not
// a window), so that a subclass can forward to it with CallWindowProc.
WindowProc SetWindowProc(WindowHandle hwnd, WindowProc proc);
LRESULT CallWindowProc(const WindowProc& proc, WindowHandle hwnd, UINT msg, WPARAM wParam,
                       LPARAM lParam);
// Default handling: WM_CLOSE destroys the window; everything else returns 0.
LRESULT DefWindowProc(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// 0 for an empty name or when the range is used up.
UINT RegisterWindowMessage(std::string_view name);

LRESULT SendMessage(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The same, for a sender whose message must still be delivered if it is
// cancelled while the message waits in the owner's queue: the send then
// returns 0 at once, the message stays queued and is handled later, and
// `keepAlive` (typically owning what wParam/lParam point at) is released
// only after its handler has run (or the window or thread is gone). A worker
// that is already cancelled when it calls still sends nothing; a handler
// that has started is still waited for.
LRESULT SendMessage(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                    std::shared_ptr<const void> keepAlive);
// hwnd null posts to the calling thread's queue (a thread message, dispatched
// to no window). False when hwnd is not a window or its thread has ended.
bool PostMessage(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// 1: a message; 0: WM_QUIT; -1: hwnd filter is not a window.
int GetMessage(Msg* msg, WindowHandle hwnd = nullptr, UINT min = 0, UINT max = 0);
bool PeekMessage(Msg* msg, WindowHandle hwnd = nullptr, UINT min = 0, UINT max = 0,
                 UINT flags = PM_NOREMOVE);
// Waits until the thread's queue holds something (or the event source has
// input), without removing anything. Handles sent messages meanwhile.
void WaitMessage();
// Calls the target window's procedure (on its owner thread only). 0 for
// thread messages and windows that are gone.
LRESULT DispatchMessage(const Msg* msg);
// Character translation belongs to the window layer; always false here.
bool TranslateMessage(const Msg* msg);

// Starts or restarts (same hwnd and id) a periodic timer delivering WM_TIMER
// with wParam = id to the window, first after intervalMs. Returns nonzero on
// success (the id, or 1 for id 0) and 0 when hwnd is not a window. Interval 0
// counts as 1 ms. May be called from any thread.
uintptr_t SetTimer(WindowHandle hwnd, uintptr_t id, uint32_t intervalMs);
bool KillTimer(WindowHandle hwnd, uintptr_t id);

// Marks (a part of) the window as needing paint; rect null means all of it.
bool InvalidateRect(WindowHandle hwnd, const Rect* rect = nullptr);
// The accumulated invalid area (bounding box) and whether one is pending.
bool GetUpdateRect(WindowHandle hwnd, Rect* out);
// Clears a pending paint without painting.
bool ValidateRect(WindowHandle hwnd);

// What the calling thread's queue holds right now, without handling or
// removing anything: sent messages waiting to be handled, posted messages,
// whether quit was requested, windows with a pending paint, timers due.
struct QueueStatus {
    size_t sent = 0;
    size_t posted = 0;
    bool quit = false;
    size_t paints = 0;
    size_t timersDue = 0;
};
QueueStatus GetQueueStatus();

// Event source hook; see the top of this file.
void SetThreadEventSource(int fd, std::function<void()> pump);
// Paint pacing for the calling thread's windows (see Fetching); 0, the
// default, paints whenever nothing else is queued.
void SetThreadPaintInterval(uint32_t intervalMs);
// Wakes the window's owner thread from its blocking wait (no message).
void WakeThreadOf(WindowHandle hwnd);

}  // namespace plat
