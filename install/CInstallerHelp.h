// The install controller: the one workflow of the process.
//
// It waits until an iOS device is attached, identifies it, waits for the
// user's install command, downloads the package into the staging folder,
// copies it to the device, has the device install it, and reports every step.
// The workflow runs once per process: once the device has been handed the
// package nothing restarts it.
//
//   Watching          the watch worker lists devices; NoDevice, Identifying,
//                     TrustNeeded as it goes                 (DeviceWatch.cpp)
//   Awaiting command  ReadyToInstall sent; the watch worker waits for the
//                     command, the monitor watches the device (DeviceWatch.cpp)
//   Downloading       the download job and its stall watchdog (DownloadJob.cpp)
//   Failed download   FailedInDownload sent; the failure worker waits for the
//                     next command                           (DownloadJob.cpp)
//   Installing        the install worker                     (InstallRun.cpp)
//   Done              only the idle monitor is left
// A device that leaves before Installing takes the workflow back to Watching
// (the monitor), reporting FailedInDownload when a download was running.
//
// Every install command the watch or the failure worker takes opens one
// attempt, and every attempt ends with exactly one outcome for the window
// (the window keeps its close button disabled until then). A failed download
// is decided at one of three points and reported by ReportFailedDownload:
//   - the download failed (the job or its stall watchdog calls
//     RestartAfterFailure; the failure worker reports);
//   - the device left while the attempt was open (OnDeviceLost reports);
//   - the watch found no device ready to take a click that the window
//     accepted (DropUntakenCommand reports; no attempt was opened).
// An attempt that reaches Installing ends in RunInstall's own outcome.
//
// Threads. Everything runs on workers (platform/core/Thread.h), each kept in
// one slot of the controller (WorkerSlots.cpp). Workers never touch a window:
// a report is a notice (SendNotice), sent synchronously to the controller's
// SyncSink, whose window procedure runs on the UI thread and raises one of
// the six events there; CInstallMessage turns those into window messages.
// So every event is raised on the UI thread, and a worker that sends waits
// until the UI thread has handled its notice. The UI thread never waits for
// a worker.
//
// Rules:
//   - GetInstance() is first called on the UI thread (start-up does so,
//     through CInstallMessage): the SyncSink window belongs to the
//     constructing thread.
//   - A stopped (cancelled) worker changes no field, sends no notice and
//     starts no worker. Steps that must not overlap with a stop (taking over
//     from one worker to the next, the monitor's reaction to a lost device,
//     claiming the report of an attempt) check for cancellation under
//     slotLock. A worker that has claimed a report is not stopped before it
//     has sent it.
//   - An attempt's outcome reaches the window only once the staging folder
//     is gone: closing the window at once leaves nothing behind.
//   - No lock is held while a notice is sent or while waiting.
//   - Process-wide objects (the controller, its sink, WatchGate) are never
//     destroyed, so workers still running at exit touch valid memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/iDeviceInstall.h"
#include "install/InstallTypes.h"
#include "platform/events/Event.h"
#include "platform/core/Kernel.h"
#include "platform/core/Message.h"
#include "platform/core/Thread.h"

class SyncSink;
class iDevice;

// Set while the device watch must run, reset once a device has been
// identified. Created set by the controller's constructor; never destroyed.
extern plat::Event* WatchGate;

// A worker slot: the handle of one worker thread, or nothing.
using WorkerSlot = std::shared_ptr<plat::Worker>;

class CInstallerHelp {
public:
    using ValueEvent = Toskel::Toskel_Event::Event2<CInstallerHelp*, int>;
    using PlainEvent = Toskel::Toskel_Event::Event1<CInstallerHelp*>;
    using WorkerProc = void (*)(CInstallerHelp*);

    static CInstallerHelp& GetInstance();

    // Start-up (UI thread) and the device monitor: (re)starts the device watch.
    void StartDeviceWatch();
    // Watch or failure worker: waits for the install command, then hands over
    // to a new download worker.
    void WaitAndStartDownload();
    // Download job and stall watchdog: the download failed, for `cause` (plain
    // words for the journal, install/Journal.h).
    void RestartAfterFailure(const std::string& cause);
    // The install worker's body: true when the installation call succeeded.
    bool RunInstall();
    // The install session's events, subscribed for one installation.
    void OnInstallProgress(iDeviceInstall* session, const InstlProgressEventArgs& args);
    void OnInstallComplete(iDeviceInstall* session, const InstlCompleteEventArgs& args);
    // The SyncSink's event (UI thread): wParam is the address of a SyncNotice.
    void OnSyncMessage(plat::WPARAM wParam, plat::LPARAM lParam);

    // Any worker: hands a notice to the UI thread and waits until it has been
    // handled. A worker cancelled while its notice waits in the UI thread's
    // queue returns at once; the notice is still handled, and the record
    // freed after it. A worker that is already cancelled when it calls this
    // sends nothing: the notice is dropped.
    void SendNotice(NoticeKind kind, int32_t value = 0);

    // Stops what the slot holds, then starts procedure(argument) in it.
    void StartWorker(WorkerSlot& slot, WorkerProc procedure, CInstallerHelp* argument);
    // Empties the slot; a worker still running there is cancelled, never
    // waited for (also when it is the calling worker, which then ends as soon
    // as the operation that stopped it returns).
    void StopWorker(WorkerSlot& slot);
    // The same for a caller that holds slotLock, to make several slot
    // changes one step.
    void StartWorkerLocked(WorkerSlot& slot, WorkerProc procedure, CInstallerHelp* argument);
    static void StopWorkerLocked(WorkerSlot& slot);

    ValueEvent DeviceStatusChanged;      // DeviceStatus
    ValueEvent DownloadProgressChanged;  // percent
    ValueEvent InstallProgressChanged;   // percent
    PlainEvent InstallFinished;
    PlainEvent RestartRequired;  // defined for the window, never raised
    ValueEvent InstallFailed;    // FailureStage

    std::atomic<bool> readInProgress{true};   // the download job is in a read
    std::atomic<bool> isJailbroken{false};    // the device offers "com.apple.afc2"
    std::atomic<bool> installStarted{false};  // set once, when the install worker starts
    std::string packageFileName;              // written by the download job before
    std::string packagePath;                  // it starts the install worker
    SyncSink* sink = nullptr;

    WorkerSlot watchThread;     // DeviceWatchProc
    WorkerSlot downloadThread;  // DownloadProc
    WorkerSlot failureThread;   // FailureProc
    WorkerSlot installThread;   // InstallProc
    WorkerSlot watchdogThread;  // stallWatchdog
    WorkerSlot monitorThread;   // DeviceMonitorProc, started once

    std::atomic<bool> installSucceeded{false};  // success of the last completion
    // Bytes the running download job has received; its stall watchdog
    // compares the count from one mark to the next.
    std::atomic<uint64_t> bytesReceived{0};

    // Guards the six slots: held for one stop-start-store, or for one
    // hand-over that must not overlap with a stop; never while waiting or
    // sending a notice.
    std::mutex slotLock;

    // The UDIDs of the last successful identification.
    std::vector<std::string> DeviceIds();

    // Removes the staging folder with everything in it, if it is there;
    // errors are ignored. Every attempt, failed or not, ends with it.
    static void RemoveStagingFolder();

    // Where the install command's attempt stands, from the command to its
    // report; guarded by slotLock.
    enum class Attempt {
        None,         // no attempt open: waiting for the command, or the installation has it
        Downloading,  // a command was taken; the download's outcome is open
        Reporting,    // the download failed; the failure worker is reporting it
    };
    Attempt attempt = Attempt::None;
    // The journal line of the failure being reported (Reporting); guarded by
    // slotLock.
    std::string failureLine;

    // Ends a failed download attempt: writes `journalLine` to the journal;
    // lets a job stopped from outside (`stoppedJob`, or none) unwind first,
    // for a bounded time, since it may be about to make the staging folder;
    // removes the folder; then sends NoticeFailed with FailedInDownload.
    // Called once per failed attempt, by the worker that claimed its report.
    void ReportFailedDownload(const plat::Worker* stoppedJob, const std::string& journalLine);

    CInstallerHelp(const CInstallerHelp&) = delete;
    CInstallerHelp& operator=(const CInstallerHelp&) = delete;

private:
    friend void DeviceWatchProc(CInstallerHelp* controller);
    friend void DeviceMonitorProc(CInstallerHelp* controller);

    CInstallerHelp();
    ~CInstallerHelp() = delete;  // process-wide, never destroyed

    // DeviceWatch.cpp
    void WatchForDevice();
    bool WatchPass();
    bool IdentifyDevice(const std::vector<std::string>& ids);
    bool AwaitTrust(iDevice& device);
    void ReportNotReady(DeviceStatus status);
    void DropUntakenCommand();
    void MonitorDevice();
    bool DeviceStillPresent();
    void OnDeviceLost();

    std::mutex idsLock;
    std::vector<std::string> deviceIds;
    // A completion of this installation reported failure: a later success in
    // the same status dictionary ("Error" with "Complete") does not undo it.
    std::atomic<bool> completionFailed{false};
    // What the journal says of this installation (InstallRun.cpp): the
    // upload's progress, the first failed completion in words and the bundle
    // a successful one reported.
    std::atomic<uint32_t> uploaded{0};
    std::atomic<uint32_t> uploadSize{0};
    std::mutex outcomeLock;  // guards the two texts
    std::string failedCompletion;
    std::string installedBundle;
};

// Worker procedures; each takes the controller.
void DeviceWatchProc(CInstallerHelp* controller);
void DeviceMonitorProc(CInstallerHelp* controller);
void DownloadProc(CInstallerHelp* controller);
void FailureProc(CInstallerHelp* controller);
void InstallProc(CInstallerHelp* controller);
