// The message bridge between the install controller and the main dialog.
//
// Towards the window: the controller's six events (raised on the UI thread)
// become one synchronous WM_INSTALL_NOTIFY each, sent to the target window;
// nothing is sent while there is no target. Towards the controller: the
// window's commands are manual-reset events. A command is a level, not a
// message: once posted it stays raised until one WaitCommand takes it, so a
// click made before anybody waits is not lost and several clicks before one
// wait count as one.
//
// One instance per process, constructed on first use (on the UI thread: it
// constructs the controller, whose notification window belongs to the
// constructing thread), never destroyed.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "install/InstallTypes.h"
#include "platform/core/Kernel.h"
#include "platform/core/Message.h"

class CInstallerHelp;

class CInstallMessage {
public:
    static CInstallMessage& GetInstance();

    // The window that receives WM_INSTALL_NOTIFY.
    void SetTarget(plat::WindowHandle window);
    plat::WindowHandle Target() const;

    // The window (UI thread): raises every command entry equal to `command`;
    // never waits. The controller also gives back, this way, a command that a
    // worker took in the instant it was stopped.
    void PostCommand(int32_t command);

    // A worker: true once `command` has been raised, taking it (its event is
    // reset). Blocks on the command's event, so a command is taken as soon
    // as it is raised. False when the calling worker is cancelled, or after
    // the full range of the millisecond tick counter.
    bool WaitCommand(int32_t command);
    // The same without waiting: true when `command` was raised, taking it.
    bool TakeCommand(int32_t command);

    CInstallMessage(const CInstallMessage&) = delete;
    CInstallMessage& operator=(const CInstallMessage&) = delete;

private:
    CInstallMessage();
    ~CInstallMessage() = delete;  // process-wide, never destroyed

    void OnDeviceStatusChanged(CInstallerHelp* controller, int value);
    void OnDownloadProgressChanged(CInstallerHelp* controller, int value);
    void OnInstallProgressChanged(CInstallerHelp* controller, int value);
    void OnInstallFinished(CInstallerHelp* controller);
    void OnRestartRequired(CInstallerHelp* controller);
    void OnInstallFailed(CInstallerHelp* controller, int value);
    void Notify(int32_t code, int32_t value);

    struct Entry {
        int32_t command;
        plat::Event* event;  // manual reset; never destroyed
    };
    std::atomic<plat::WindowHandle> target{nullptr};
    std::vector<Entry> commands;
    mutable std::mutex commandLock;  // held only while walking `commands`
};
