#include "install/SyncSink.h"

#include <mutex>
#include <new>

namespace {

constexpr char kClassName[] = "SyncWnd_KestroInstallerWnd";

// Registered before the entry point runs, like every process-wide number.
const plat::UINT kSyncMessage = plat::RegisterWindowMessage("WM_SYNCSINK_INSTALLKESTRO_MESSAGE");

// The class is registered on the first Create (a failed registration is
// not retried).
std::once_flag classRegistered;

}  // namespace

plat::UINT SyncSink::Message() { return kSyncMessage; }

SyncSink* SyncSink::Create() {
    std::call_once(classRegistered, [] { plat::RegisterWindowClass({kClassName, &SyncSink::WindowProc}); });
    SyncSink* sink = new (std::nothrow) SyncSink;
    if (sink == nullptr) return nullptr;

    plat::CreateParams params;
    params.className = kClassName;
    params.parent = plat::kMessageOnlyParent;
    sink->window = plat::CreateWindow(params);
    plat::SetWindowUserData(sink->window, reinterpret_cast<uintptr_t>(sink));
    return sink;
}

plat::LRESULT SyncSink::WindowProc(plat::WindowHandle hwnd, plat::UINT msg, plat::WPARAM wParam,
                                   plat::LPARAM lParam) {
    auto* sink = reinterpret_cast<SyncSink*>(plat::GetWindowUserData(hwnd));
    if (sink == nullptr || msg != kSyncMessage) return plat::DefWindowProc(hwnd, msg, wParam, lParam);
    sink->MessageReceived.Raise(wParam, lParam);
    return 0;
}
