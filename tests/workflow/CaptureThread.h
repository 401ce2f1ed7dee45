// A test UI thread: it runs a message loop with one capture window, which it
// makes the message bridge's target, so the workflow runs exactly as under
// the main dialog. The capture window records every WM_INSTALL_NOTIFY
// (code, value, when) in order.
//
// The first use of the bridge happens on this thread, as at start-up, so the
// controller and its notification window belong to it. Everything the test
// does "at the window" (the install click, starting the watch) runs on this
// thread through Run().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "install/CInstallMessage.h"
#include "install/CInstallerHelp.h"
#include "platform/core/Message.h"

struct Captured {
    int32_t code;   // InstallNotify, or kBusyEnd
    int32_t value;
    std::chrono::steady_clock::time_point at;
    std::string probed;  // what the probe found as the notice was handled
};

// Recorded when a Busy() period of the UI thread ends.
inline constexpr int32_t kBusyEnd = -1;

class CaptureThread {
public:
    // Starts the thread; `setTarget` false leaves the bridge without target.
    explicit CaptureThread(bool setTarget = true) {
        thread_ = std::thread([this, setTarget] { Main(setTarget); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return window_ != nullptr; });
    }
    // The thread keeps running until the process ends (workers may still
    // send to it); the test's main() leaves with _Exit.
    ~CaptureThread() { thread_.detach(); }

    plat::WindowHandle Window() const { return window_; }

    // Runs fn on the UI thread and returns when it is done.
    void Run(std::function<void()> fn) const {
        plat::SendMessage(window_, kRunMessage, reinterpret_cast<plat::WPARAM>(&fn), 0);
    }
    void StartDeviceWatch() const { Run([] { CInstallerHelp::GetInstance().StartDeviceWatch(); }); }
    void ClickInstall() const { Run([] { CInstallMessage::GetInstance().PostCommand(CommandInstall); }); }
    // Keeps the UI thread busy for `ms` without handling messages, then
    // records kBusyEnd.
    void Busy(uint32_t ms) const { plat::PostMessage(window_, kBusyMessage, ms, 0); }
    // Runs `probe` on this thread as each notice is handled, while its
    // sender still waits; what it returns is recorded with the notice.
    void SetProbe(std::function<std::string(int32_t code)> probe) {
        std::lock_guard<std::mutex> lock(mutex_);
        probe_ = std::move(probe);
    }

    std::vector<Captured> Notices() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }
    // The (code, value) pairs only.
    std::vector<std::pair<int32_t, int32_t>> Pairs() const {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const Captured& c : Notices()) out.emplace_back(c.code, c.value);
        return out;
    }
    // Waits until pred(notices) holds.
    bool WaitFor(const std::function<bool(const std::vector<Captured>&)>& pred,
                 std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(notices_); });
    }
    // Waits for a notice (code, value) at position `from` or later; its index.
    std::optional<size_t> WaitForNotice(int32_t code, int32_t value, size_t from = 0,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::optional<size_t> found;
        WaitFor(
            [&](const std::vector<Captured>& all) {
                for (size_t i = from; i < all.size(); ++i) {
                    if (all[i].code == code && all[i].value == value) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_.size();
    }

private:
    static constexpr plat::UINT kRunMessage = plat::WM_APP + 1;
    static constexpr plat::UINT kBusyMessage = plat::WM_APP + 2;

    void Record(int32_t code, int32_t value) {
        std::function<std::string(int32_t)> probe;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            probe = probe_;
        }
        std::string probed = probe ? probe(code) : std::string();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notices_.push_back({code, value, std::chrono::steady_clock::now(), std::move(probed)});
        }
        changed_.notify_all();
    }

    void Main(bool setTarget) {
        plat::CreateParams params;
        params.proc = [this](plat::WindowHandle hwnd, plat::UINT msg, plat::WPARAM wParam,
                             plat::LPARAM lParam) -> plat::LRESULT {
            if (msg == WM_INSTALL_NOTIFY) {
                Record(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
            } else if (msg == kRunMessage) {
                (*reinterpret_cast<std::function<void()>*>(wParam))();
            } else if (msg == kBusyMessage) {
                std::this_thread::sleep_for(std::chrono::milliseconds(wParam));
                Record(kBusyEnd, 0);
            } else {
                return plat::DefWindowProc(hwnd, msg, wParam, lParam);
            }
            return 0;
        };
        const plat::WindowHandle window = plat::CreateWindow(params);
        CInstallMessage& bridge = CInstallMessage::GetInstance();  // constructs the controller here
        if (setTarget) bridge.SetTarget(window);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            window_ = window;
        }
        changed_.notify_all();
        plat::Msg msg;
        while (plat::GetMessage(&msg) > 0) plat::DispatchMessage(&msg);
    }

    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    plat::WindowHandle window_ = nullptr;
    std::vector<Captured> notices_;
    std::function<std::string(int32_t code)> probe_;
};

// The controller and the bridge are process-wide, never destroyed, and the
// workflow runs once per process: every scenario needs a process of its own.
// ctest runs each test case as its own process; a second scenario in one
// process is skipped.
class SingleScenarioTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool scenarioRan = false;
        if (scenarioRan) GTEST_SKIP() << "one scenario per process: run the suite through ctest";
        scenarioRan = true;
    }
};
