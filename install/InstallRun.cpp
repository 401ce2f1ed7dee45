// The installation: the downloaded package goes to the identified device,
// which installs it. Runs once per process, on the install worker.
#include <cmath>

#include "device/iDevice.h"
#include "download/TextConversion.h"
#include "install/CInstallerHelp.h"

void InstallProc(CInstallerHelp* controller) { controller->RunInstall(); }

bool CInstallerHelp::RunInstall() {
    const std::vector<std::string> ids = DeviceIds();
    const std::string path = packagePath;
    auto fail = [this] {
        RemoveStagingFolder();
        SendNotice(NoticeFailed, FailedInInstall);
        return false;
    };
    if (ids.empty()) return fail();

    try {
        // The device and the session are held only here, on the install
        // worker: the UI thread never touches a device connection.
        Poco::SharedPtr<iDevice> device = OpenDevice(ids.front());
        if (device.isNull()) return fail();
        Poco::SharedPtr<iDeviceInstall> session = device->GetInstallPtr();
        if (session.isNull()) return fail();

        installSucceeded = false;
        completionFailed = false;
        session->ProgressEvent.Subscribe(this, &CInstallerHelp::OnInstallProgress);
        session->CompleteEvent.Subscribe(this, &CInstallerHelp::OnInstallComplete);
        struct Unsubscribe {  // before the session goes, on every way out
            CInstallerHelp* self;
            iDeviceInstall& session;
            ~Unsubscribe() {
                session.ProgressEvent.Unsubscribe(self, &CInstallerHelp::OnInstallProgress);
                session.CompleteEvent.Unsubscribe(self, &CInstallerHelp::OnInstallComplete);
            }
        } unsubscribe{this, *session};

        const bool accepted = session->InstallPackage(path);
        if (plat::CurrentWorkerCancelled()) return false;
        // Finished only when the device said so, on every device.
        if (!accepted || !installSucceeded) {
            fail();
            return accepted;
        }
        RemoveStagingFolder();
        SendNotice(NoticeFinished);
        return true;
    } catch (...) {
        return fail();
    }
}

void CInstallerHelp::OnInstallProgress(iDeviceInstall* /*session*/, const InstlProgressEventArgs& args) {
    int32_t current = static_cast<int32_t>(args.current);
    if (current == 0) current = 100;
    const uint32_t total = args.total;
    // Single precision, as the device's figures were always shown.
    const float ratio = total == 0 ? 0.0f : static_cast<float>(current) / static_cast<float>(total);
    const int32_t percent = static_cast<int32_t>(std::trunc(ratio * 100.0));

    const std::u16string status = download::Utf8ToWide(args.status);
    if (status == u"STATUS_INSTALLING") {
        SendNotice(NoticeInstallPercent, percent);
    } else if (status == u"STATUS_UPLOADINGINSTALLIPA") {
        SendNotice(NoticeInstallPercent, 0);
    }
}

void CInstallerHelp::OnInstallComplete(iDeviceInstall* /*session*/, const InstlCompleteEventArgs& args) {
    if (!args.success) completionFailed = true;
    installSucceeded = args.success && !completionFailed;
}
