#include "install/CInstallerHelp.h"

#include "download/PackageCache.h"
#include "install/SyncSink.h"

plat::Event* WatchGate = nullptr;

CInstallerHelp& CInstallerHelp::GetInstance() {
    static CInstallerHelp* instance = new CInstallerHelp;
    return *instance;
}

CInstallerHelp::CInstallerHelp() {
    sink = SyncSink::Create();
    if (sink != nullptr) sink->MessageReceived.Subscribe(this, &CInstallerHelp::OnSyncMessage);
    WatchGate = new plat::Event(plat::EventReset::Manual, true);
}

void CInstallerHelp::SendNotice(NoticeKind kind, int32_t value) {
    if (sink == nullptr) return;
    // The record is its own keep-alive: a sender cancelled while the notice
    // waits in the queue leaves at once, and the record lives until the UI
    // thread has handled it.
    auto notice = std::make_shared<SyncNotice>(SyncNotice{kind, value, 0});
    plat::SendMessage(sink->Window(), SyncSink::Message(), reinterpret_cast<plat::WPARAM>(notice.get()), 0,
                      notice);
}

void CInstallerHelp::OnSyncMessage(plat::WPARAM wParam, plat::LPARAM /*lParam*/) {
    const auto* notice = reinterpret_cast<const SyncNotice*>(wParam);
    if (notice == nullptr) return;
    switch (notice->kind) {
        case NoticeDeviceStatus: DeviceStatusChanged.Raise(this, notice->value); break;
        case NoticeDownloadPercent: DownloadProgressChanged.Raise(this, notice->value); break;
        case NoticeInstallPercent: InstallProgressChanged.Raise(this, notice->value); break;
        case NoticeFinished: InstallFinished.Raise(this); break;
        case NoticeRestartDevice: RestartRequired.Raise(this); break;
        case NoticeFailed: InstallFailed.Raise(this, notice->value); break;
        default: break;
    }
}

std::vector<std::string> CInstallerHelp::DeviceIds() {
    std::lock_guard<std::mutex> guard(idsLock);
    return deviceIds;
}

void CInstallerHelp::RemoveStagingFolder() { download::removeCacheFolder(download::existingCacheFolder()); }
