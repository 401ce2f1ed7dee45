// A failed download: report it, clear the staging folder and wait for the
// next install command, which starts a fresh download.
#include "install/CInstallerHelp.h"

void CInstallerHelp::RestartAfterFailure() {
    // One step against the monitor and the job's hand-over: a stopped caller
    // (the device left, or the download was handed over) reports nothing.
    std::lock_guard<std::mutex> guard(slotLock);
    if (plat::CurrentWorkerCancelled() || installStarted) return;
    StartWorkerLocked(failureThread, FailureProc, this);
    StopWorkerLocked(downloadThread);  // on the download worker: it ends here
}

void FailureProc(CInstallerHelp* controller) {
    controller->StopWorker(controller->downloadThread);
    controller->SendNotice(NoticeFailed, FailedInDownload);
    if (plat::CurrentWorkerCancelled()) return;  // the device left: the monitor cleans up
    controller->RemoveStagingFolder();
    controller->StopWorker(controller->watchdogThread);
    controller->WaitAndStartDownload();
}
