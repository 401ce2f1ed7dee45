// The message bridge's commands and notifications, the notification sink,
// and the percentages the install session's progress becomes. No device
// and no server: the controller only carries notices here.
#include <atomic>
#include <memory>
#include <thread>

#include "install/SyncSink.h"
#include "platform/core/Thread.h"
#include "tests/platform/Eventually.h"
#include "tests/workflow/CaptureThread.h"

namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// ---------------------------------------------------------------- commands

// A worker waiting for one command.
class Waiter {
public:
    explicit Waiter(int32_t command) {
        worker_ = plat::Worker::Start([this, command] {
            taken_ = CInstallMessage::GetInstance().WaitCommand(command);
            done_ = true;
        });
    }
    // Whether the wait has returned within the time.
    bool Returned(std::chrono::milliseconds within) const {
        const auto end = std::chrono::steady_clock::now() + within;
        while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return done_;
    }
    // Ends a wait that is still blocked.
    void Cancel() {
        worker_->Cancel();
        ASSERT_TRUE(Eventually([&] { return done_.load(); }, 5));
    }
    bool Taken() const { return taken_; }

private:
    std::shared_ptr<plat::Worker> worker_;
    std::atomic<bool> done_{false};
    std::atomic<bool> taken_{false};
};

struct CommandCase {
    const char* name;
    std::vector<int32_t> posted;  // before any wait
    std::vector<int32_t> waits;   // one after the other
    std::vector<bool> taken;      // per wait: returns true, or stays blocked
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandTest : public SingleScenarioTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, CommandsAreLevelsTakenByOneWait) {
    CaptureThread ui;
    for (int32_t command : GetParam().posted)
        ui.Run([command] { CInstallMessage::GetInstance().PostCommand(command); });
    for (size_t i = 0; i < GetParam().waits.size(); ++i) {
        SCOPED_TRACE(i);
        Waiter waiter(GetParam().waits[i]);
        if (GetParam().taken[i]) {
            EXPECT_TRUE(waiter.Returned(2s));
            EXPECT_TRUE(waiter.Taken());
        } else {
            EXPECT_FALSE(waiter.Returned(200ms));
            waiter.Cancel();
            EXPECT_FALSE(waiter.Taken()) << "a cancelled wait takes nothing";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, CommandTest,
    ::testing::Values(CommandCase{"PostedBeforeAnyWait", {CommandInstall}, {CommandInstall}, {true}},
                      CommandCase{"TwoPostsCountAsOne",
                                  {CommandInstall, CommandInstall},
                                  {CommandInstall, CommandInstall},
                                  {true, false}},
                      CommandCase{"RestartDoesNotReleaseInstall", {CommandRestart}, {CommandInstall}, {false}},
                      CommandCase{"OtherValueRaisesNothing", {5}, {CommandInstall, CommandRestart, 5}, {false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleScenarioTest, WaitingWorkerTakesTheCommandWhenItIsPosted) {
    CaptureThread ui;
    Waiter waiter(CommandInstall);
    EXPECT_FALSE(waiter.Returned(100ms));
    ui.ClickInstall();
    EXPECT_TRUE(waiter.Returned(2s));
    EXPECT_TRUE(waiter.Taken());
}

// ----------------------------------------------------------- notifications

void RaiseAllSix() {
    CInstallerHelp& c = CInstallerHelp::GetInstance();
    c.DeviceStatusChanged.Raise(&c, ReadyToInstall);
    c.DownloadProgressChanged.Raise(&c, 42);
    c.InstallProgressChanged.Raise(&c, 7);
    c.InstallFinished.Raise(&c);
    c.RestartRequired.Raise(&c);
    c.InstallFailed.Raise(&c, FailedInInstall);
}

TEST_F(SingleScenarioTest, EventsBecomeNotificationsOnlyWithATarget) {
    CaptureThread ui(/*setTarget=*/false);
    ui.Run(RaiseAllSix);
    EXPECT_EQ(ui.Count(), 0u);

    ui.Run([&] {
        CInstallMessage::GetInstance().SetTarget(ui.Window());
        RaiseAllSix();
    });
    const Pairs expected = {{NotifyDeviceStatus, ReadyToInstall}, {NotifyDownloadPercent, 42},
                            {NotifyInstallPercent, 7},            {NotifyFinished, 0},
                            {NotifyRestartDevice, 0},             {NotifyFailed, FailedInInstall}};
    EXPECT_EQ(ui.Pairs(), expected);
}

// ----------------------------------------------------------- the sink

struct SinkRecorder {
    void OnMessage(plat::WPARAM wParam, plat::LPARAM lParam) {
        addresses.push_back(wParam);
        contents.push_back(*reinterpret_cast<const int*>(wParam));  // still valid: the sender waits
        params.push_back(lParam);
        thread = plat::GetCurrentThreadId();
    }
    std::vector<plat::WPARAM> addresses;
    std::vector<int> contents;
    std::vector<plat::LPARAM> params;
    uint32_t thread = 0;
};

TEST_F(SingleScenarioTest, SinksRaiseTheRegisteredMessageOnTheirThreadAndNothingElse) {
    CaptureThread ui;
    SyncSink* sinks[2] = {};
    SinkRecorder recorders[2];
    uint32_t uiThread = 0;
    ui.Run([&] {
        uiThread = plat::GetCurrentThreadId();
        for (int i = 0; i < 2; ++i) {
            sinks[i] = SyncSink::Create();
            sinks[i]->MessageReceived.Subscribe(&recorders[i], &SinkRecorder::OnMessage);
        }
    });
    ASSERT_NE(sinks[0]->Window(), sinks[1]->Window());
    EXPECT_TRUE(plat::IsMessageOnlyWindow(sinks[0]->Window()));

    std::thread worker([&] {
        for (int i = 0; i < 2; ++i) {
            int record = 100 + i;
            EXPECT_EQ(plat::SendMessage(sinks[i]->Window(), SyncSink::Message(),
                                        reinterpret_cast<plat::WPARAM>(&record), 7),
                      0);
            EXPECT_EQ(recorders[i].addresses, std::vector<plat::WPARAM>{reinterpret_cast<plat::WPARAM>(&record)});
            record = -1;  // the handler has read it already
        }
        EXPECT_EQ(plat::SendMessage(sinks[0]->Window(), plat::WM_APP + 7, 1, 2), 0);
    });
    worker.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(recorders[i].contents, std::vector<int>{100 + i});
        EXPECT_EQ(recorders[i].params, std::vector<plat::LPARAM>{7});
        EXPECT_EQ(recorders[i].thread, uiThread);
    }
    EXPECT_EQ(SyncSink::Message(), plat::RegisterWindowMessage("WM_SYNCSINK_INSTALLKESTRO_MESSAGE"));
}

// ------------------------------------------------- install percentages

TEST_F(SingleScenarioTest, InstallProgressBecomesPercentNotices) {
    CaptureThread ui;
    const struct {
        const char* status;
        uint32_t current, total;
        std::optional<int32_t> percent;  // none: no notice
    } cases[] = {
        {"STATUS_INSTALLING", 40, 100, 40},
        {"STATUS_INSTALLING", 0, 100, 100},  // 0 counts as 100
        {"STATUS_INSTALLING", 1, 3, 33},     // truncated
        {"STATUS_UPLOADINGINSTALLIPA", 8192, 65536, 0},
        {"STATUS_UPLOADINGINSTALLIPA", 65536, 65536, 0},  // the upload always reports 0
        {"STATUS_INSTALL_ERROR", 100, 100, std::nullopt},
        {"ApplicationVerificationFailed", 50, 100, std::nullopt},
        {"status_installing", 50, 100, std::nullopt},  // compared exactly
    };
    CInstallerHelp& controller = CInstallerHelp::GetInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const size_t before = ui.Count();
        std::thread raiser([&] {
            controller.OnInstallProgress(nullptr, InstlProgressEventArgs{StageInstall, c.status, c.current, c.total});
        });
        raiser.join();  // the notice has been handled when the raise returns
        const Pairs all = ui.Pairs();
        if (c.percent) {
            ASSERT_EQ(all.size(), before + 1);
            EXPECT_EQ(all.back(), std::make_pair(int32_t{NotifyInstallPercent}, *c.percent));
        } else {
            EXPECT_EQ(all.size(), before);
        }
    }
}

}  // namespace
