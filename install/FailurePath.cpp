// A failed download: clear the staging folder, report it, and wait for the
// next install command, which starts a fresh download.
#include "install/CInstallerHelp.h"
#include "install/WorkflowTesting.h"

namespace {

// How long a failed attempt's report waits for a job stopped from outside
// to unwind. A stopped job's network steps are cut off, so it ends at once;
// the bound only keeps a report from waiting on a job stuck elsewhere.
constexpr uint32_t kJobUnwindMs = 5000;

}  // namespace

// The decision that a download failed: the job or its stall watchdog calls
// this once per attempt.
void CInstallerHelp::RestartAfterFailure() {
    // One step against the monitor and the job's hand-over: a stopped caller
    // (the device left, or the download was handed over) reports nothing.
    std::lock_guard<std::mutex> guard(slotLock);
    if (plat::CurrentWorkerCancelled() || installStarted || attempt != Attempt::Downloading) return;
    attempt = Attempt::Reporting;  // the failure worker reports; the monitor waits for it
    StartWorkerLocked(failureThread, FailureProc, this);
    StopWorkerLocked(downloadThread);  // on the download worker: it ends here
}

void FailureProc(CInstallerHelp* controller) {
    controller->StopWorker(controller->downloadThread);
    controller->StopWorker(controller->watchdogThread);
    PassWorkflowPoint(WorkflowPoint::FailureReport);
    // The failed job makes nothing more in the staging folder: it called
    // RestartAfterFailure itself, or the stall watchdog cut off its read.
    controller->ReportFailedDownload(nullptr);
    {
        std::lock_guard<std::mutex> guard(controller->slotLock);
        controller->attempt = CInstallerHelp::Attempt::None;
        if (plat::CurrentWorkerCancelled()) return;
    }
    controller->WaitAndStartDownload();
}

void CInstallerHelp::ReportFailedDownload(const plat::Worker* stoppedJob) {
    for (uint32_t waited = 0; stoppedJob != nullptr && !stoppedJob->HasEnded() && waited < kJobUnwindMs; waited += 5)
        plat::Sleep(5);
    RemoveStagingFolder();
    SendNotice(NoticeFailed, FailedInDownload);
}
