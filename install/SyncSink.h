// The hidden notification window that carries a worker's report to the UI
// thread.
//
// Workers must not touch windows, yet their reports have to reach the main
// dialog. A SyncSink is a message-only window created on the UI thread with
// one event. A worker sends it the registered message
// "WM_SYNCSINK_INSTALLKESTRO_MESSAGE" (SyncSink::Message()); the window
// procedure runs on the UI thread and raises MessageReceived there with the
// message's two parameters, then answers 0. Because the message is sent, not
// posted, the sender waits until every subscriber has run, so a record passed
// by address stays valid for the whole handling.
//
// Rules:
//   - Create() on the thread that is to run the handlers (the UI thread); the
//     window belongs to it.
//   - Other messages, and the registered one before the window knows its
//     sink, get the default handling and raise nothing.
//   - The window class "SyncWnd_KestroInstallerWnd" is registered once per
//     process; every further sink reuses it.
//   - A sink lives until the process ends: workers may still send to it
//     while the process exits.
#pragma once

#include "platform/events/Event.h"
#include "platform/core/Message.h"

class SyncSink {
public:
    using MessageEvent = Toskel::Toskel_Event::Event2<plat::WPARAM, plat::LPARAM>;

    // A new sink with its window, or null when it cannot be allocated. The
    // window's creation is not checked: without one, sends to it do nothing.
    static SyncSink* Create();

    // The registered message number, obtained while static data is set up.
    static plat::UINT Message();

    plat::WindowHandle Window() const { return window; }

    // Raised on the window's thread with (wParam, lParam) of each registered
    // message the window receives.
    MessageEvent MessageReceived;

    SyncSink(const SyncSink&) = delete;
    SyncSink& operator=(const SyncSink&) = delete;

private:
    SyncSink() = default;
    ~SyncSink() = delete;  // never destroyed

    static plat::LRESULT WindowProc(plat::WindowHandle hwnd, plat::UINT msg, plat::WPARAM wParam,
                                    plat::LPARAM lParam);

    plat::WindowHandle window = nullptr;
};
