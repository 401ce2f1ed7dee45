// Jailbreak probe, install sessions and handshakes against the simulated
// device service.
#include <chrono>
#include <functional>

#include "device/HostPairing.h"
#include "device/iDevice.h"
#include "tests/device/DeviceSim.h"

namespace {

using namespace std::chrono_literals;
using devicesim::Trust;

const char kInstproxy[] = "com.apple.mobile.installation_proxy";
const char kAfc[] = "com.apple.afc";
const char kAfc2[] = "com.apple.afc2";

using ServicesTest = DeviceSimTest;

TEST_F(ServicesTest, JailbreakProbeFindsAfc2OnlyOnJailbrokenDevices) {
    for (const bool jailbroken : {true, false}) {
        SCOPED_TRACE(jailbroken ? "jailbroken" : "stock");
        auto phone = AddDevice(Trust::Trusted, jailbroken);
        Poco::SharedPtr<iDevice> device = OpenDevice(phone->udid());
        ASSERT_FALSE(device.isNull());

        testing::internal::CaptureStderr();
        Poco::SharedPtr<iDeviceFileSys> fs = device->GetFileSysPtr();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        EXPECT_EQ(fs.isNull(), !jailbroken);
        EXPECT_EQ(device->LastLockdownError(), LOCKDOWN_E_SUCCESS);
        if (jailbroken) {
            EXPECT_TRUE(fs->jailbroken);
            EXPECT_EQ(Tunnel(*phone, kAfc2).open, 1u);
        }
        fs = nullptr;
        // The lockdownd connection and the probe's AFC client are released.
        EXPECT_TRUE(WaitNoOpenTunnels(*phone));
        EXPECT_EQ(Tunnel(*phone, "lockdownd").total, 1u);
    }
}

TEST_F(ServicesTest, UntrustedDeviceFailsBothOperationsWithoutRetrying) {
    auto phone = AddDevice(Trust::Pending);
    Poco::SharedPtr<iDevice> device = OpenDevice(phone->udid());
    ASSERT_FALSE(device.isNull());

    testing::internal::CaptureStderr();
    EXPECT_TRUE(device->GetFileSysPtr().isNull());
    // Waiting for the user is not retried: it stays so until the user acts.
    EXPECT_EQ(Tunnel(*phone, "lockdownd").total, 1u);
    EXPECT_EQ(device->LastLockdownError(), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    EXPECT_TRUE(device->UserMustAct());

    EXPECT_TRUE(device->GetInstallPtr().isNull());
    EXPECT_EQ(Tunnel(*phone, "lockdownd").total, 2u);
    EXPECT_TRUE(device->UserMustAct());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(WaitNoOpenTunnels(*phone));

    // Once the user has trusted the computer the next operation goes through
    // and the record no longer asks for the user.
    phone->acceptTrust();
    Poco::SharedPtr<iDeviceInstall> session = device->GetInstallPtr();
    EXPECT_FALSE(session.isNull());
    EXPECT_EQ(device->LastLockdownError(), LOCKDOWN_E_SUCCESS);
    EXPECT_FALSE(device->UserMustAct());
}

TEST_F(ServicesTest, HintsTrustHostMakesOneHandshakeAndRecordsItsOutcome) {
    struct Case {
        Trust trust;
        lockdownd_error_t error;
        bool userMustAct;
    };
    const Case cases[] = {
        {Trust::Pending, LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, true},
        {Trust::Denied, LOCKDOWN_E_USER_DENIED_PAIRING, true},
        {Trust::Locked, LOCKDOWN_E_PASSWORD_PROTECTED, true},
        {Trust::Trusted, LOCKDOWN_E_SUCCESS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(devicesim::trustName(c.trust));
        auto phone = AddDevice(c.trust);
        Poco::SharedPtr<iDevice> device = OpenDevice(phone->udid());
        ASSERT_FALSE(device.isNull());

        testing::internal::CaptureStderr();
        device->HintsTrustHost();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(Tunnel(*phone, "lockdownd").total, 1u);
        EXPECT_EQ(device->LastLockdownError(), c.error);
        EXPECT_EQ(device->UserMustAct(), c.userMustAct);
        EXPECT_TRUE(WaitNoOpenTunnels(*phone));
    }
}

TEST_F(ServicesTest, HintsTrustHostLetsAPendingDeviceBeTrusted) {
    auto phone = AddDevice(Trust::Pending);
    Poco::SharedPtr<iDevice> device = OpenDevice(phone->udid());
    ASSERT_FALSE(device.isNull());
    device->HintsTrustHost();
    EXPECT_TRUE(phone->trustedHostIds().empty());

    phone->acceptTrust();
    device->HintsTrustHost();
    EXPECT_EQ(device->LastLockdownError(), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(phone->trustedHostIds().size(), 1u);
    EXPECT_TRUE(sim_->pairRecord(phone->udid()).has_value());
}

// While a device waits for its user, every HintsTrustHost asks it again:
// with the same pairing keys each time and for every device, and once the
// user has answered, the record stored with them opens sessions (the TLS
// handshake presents the stored root; devices below 7.0 validate the pairing
// with the stored record first).
TEST_F(ServicesTest, HintsTrustHostPairsWithKeysMadeOnceAndStoresAWorkingRecord) {
    std::vector<std::shared_ptr<devicesim::Device>> phones;
    for (const char* version : {"16.7", "6.1.3"}) {
        devicesim::DeviceConfig config;
        config.trust = Trust::Pending;
        config.productVersion = version;
        phones.push_back(sim_->addDevice(config));
    }
    for (const auto& phone : phones) {
        SCOPED_TRACE(phone->udid());
        Poco::SharedPtr<iDevice> device = OpenDevice(phone->udid());
        ASSERT_FALSE(device.isNull());
        for (int attempt = 0; attempt < 3; ++attempt) {
            device->HintsTrustHost();
            EXPECT_EQ(device->LastLockdownError(), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
        }
        EXPECT_FALSE(sim_->pairRecord(phone->udid()).has_value());

        phone->acceptTrust();
        device->HintsTrustHost();
        EXPECT_EQ(device->LastLockdownError(), LOCKDOWN_E_SUCCESS);
        EXPECT_EQ(phone->trustedHostIds(), std::vector<std::string>{HostPairingId()});
        EXPECT_TRUE(sim_->pairRecord(phone->udid()).has_value());
        EXPECT_FALSE(device->GetInstallPtr().isNull());
        EXPECT_EQ(device->LastLockdownError(), LOCKDOWN_E_SUCCESS);
    }
    EXPECT_FALSE(HostPairingId().empty());
}

TEST_F(ServicesTest, EachFailedStepOfOpeningASessionIsReportedAndReleasesWhatWasMade) {
    struct Case {
        const char* name;
        std::function<void(devicesim::Device&)> fault;
        const char* text;
        uint64_t instproxyConnections;
    };
    const Case cases[] = {
        {"installation proxy not started",
         [](devicesim::Device& d) { d.failServiceStart(kInstproxy, "ServiceProhibited"); },
         "Could not start com.apple.mobile.installation_proxy!\n", 0},
        {"installation proxy refuses the client",
         [](devicesim::Device& d) { d.refuseServiceConnections(kInstproxy, 1); },
         "Could not connect to installation_proxy!\n", 0},
        {"AFC not started", [](devicesim::Device& d) { d.failServiceStart(kAfc, "ServiceProhibited"); },
         "Could not start com.apple.afc!\n", 1},
        {"AFC refuses the client", [](devicesim::Device& d) { d.refuseServiceConnections(kAfc, 1); },
         "Could not connect to AFC!\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto phone = AddDevice();
        c.fault(*phone);
        Poco::SharedPtr<iDevice> device = OpenDevice(phone->udid());
        ASSERT_FALSE(device.isNull());

        testing::internal::CaptureStderr();
        EXPECT_TRUE(device->GetInstallPtr().isNull());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);

        // One handshake; whatever was opened is closed again.
        EXPECT_TRUE(WaitNoOpenTunnels(*phone));
        EXPECT_EQ(Tunnel(*phone, "lockdownd").total, 1u);
        EXPECT_EQ(Tunnel(*phone, kInstproxy).total, c.instproxyConnections);
        EXPECT_EQ(Tunnel(*phone, kAfc).total, 0u);
        EXPECT_EQ(device->LastLockdownError(), LOCKDOWN_E_SUCCESS);
    }
}

TEST_F(ServicesTest, InstallSessionHoldsBothServicesUntilDestroyed) {
    auto phone = AddDevice();
    Poco::SharedPtr<iDevice> device = OpenDevice(phone->udid());
    ASSERT_FALSE(device.isNull());

    testing::internal::CaptureStderr();
    Poco::SharedPtr<iDeviceInstall> session = device->GetInstallPtr();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(session.isNull());

    // Both services were started through one lockdownd session, which is
    // closed once the clients exist.
    ASSERT_TRUE(sim_->waitFor([&](const devicesim::Stats&) { return Tunnel(*phone, "lockdownd").open == 0; }, 10s));
    EXPECT_EQ(Tunnel(*phone, "lockdownd").total, 1u);
    EXPECT_EQ(Tunnel(*phone, kInstproxy), (devicesim::TunnelCount{1, 1}));
    EXPECT_EQ(Tunnel(*phone, kAfc), (devicesim::TunnelCount{1, 1}));

    session = nullptr;
    EXPECT_TRUE(WaitNoOpenTunnels(*phone));
    device = nullptr;
}

}  // namespace
