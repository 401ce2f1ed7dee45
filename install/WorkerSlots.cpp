// The controller's worker slots. A slot holds at most one worker; starting a
// worker in a slot first stops whatever the slot holds; stopping never waits.
// Workers hand over by starting their successor, then stopping their own slot.
#include "install/CInstallerHelp.h"

void CInstallerHelp::StartWorker(WorkerSlot& slot, WorkerProc procedure, CInstallerHelp* argument) {
    std::lock_guard<std::mutex> guard(slotLock);
    StartWorkerLocked(slot, procedure, argument);
}

void CInstallerHelp::StopWorker(WorkerSlot& slot) {
    std::lock_guard<std::mutex> guard(slotLock);
    StopWorkerLocked(slot);
}

void CInstallerHelp::StartWorkerLocked(WorkerSlot& slot, WorkerProc procedure, CInstallerHelp* argument) {
    StopWorkerLocked(slot);
    // A thread that cannot be made leaves the slot empty.
    slot = plat::Worker::Start([procedure, argument] { procedure(argument); });
}

void CInstallerHelp::StopWorkerLocked(WorkerSlot& slot) {
    const WorkerSlot worker = std::move(slot);
    slot.reset();
    // A running worker, the caller included, ends at its next blocking step
    // and does nothing further.
    if (worker != nullptr && !worker->HasEnded()) worker->Cancel();
}
