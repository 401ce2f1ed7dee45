// The program's cost at rest and its answer to a plug, measured on the real
// program (kestroIn-loopback on a private Xvfb with openbox, devicesim as a
// process), with the same session the end-to-end tests use:
//   - resident memory and CPU of the program, and CPU and usbmuxd
//     connections of devicesim, over 10 s with no device and over 10 s with
//     a device waiting for the click;
//   - plug to "Click Install" on the screen, against one ideviceinfo run on
//     the same simulated device (median of 3 each).
// Run by hand: bench/app/bench_app. Prints one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "install/InstallTypes.h"
#include "tests/e2e/ProgramSession.h"
#include "ui/MainDlgSnapshot.h"

namespace e2e {
namespace {

using std::chrono::seconds;

constexpr int kIdleSeconds = 10;

long MuxConnections(ProgramSession& s) {
    const std::string out = s.Ctl({"stats"}).output;
    const std::string key = "mux.connections.total=";
    auto at = out.find(key);
    return at == std::string::npos ? 0 : std::stol(out.substr(at + key.size()));
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Rest {
    double programCpu, simCpu, connectionsPerSecond;
    long rssKiB;
};

Rest MeasureRest(ProgramSession& s, const Child& program) {
    std::this_thread::sleep_for(seconds(1));  // let the last repaint and connections settle
    const double p0 = CpuSeconds(program.Pid()), d0 = CpuSeconds(s.DeviceServicePid());
    const long c0 = MuxConnections(s);
    const auto start = Clock::now();
    std::this_thread::sleep_for(seconds(kIdleSeconds));
    const double t = SecondsSince(start);
    return Rest{100 * (CpuSeconds(program.Pid()) - p0) / t, 100 * (CpuSeconds(s.DeviceServicePid()) - d0) / t,
                double(MuxConnections(s) - c0 - 1) / t, ResidentKiB(program.Pid())};
}

TEST(AppBench, RestAndPlug) {
    const std::vector<MainDlgInput> none;
    const std::vector<MainDlgInput> ready{NotifyInput(NotifyDeviceStatus, ReadyToInstall)};
    const plat::Bitmap connectDevice = DrawMainDlgHeadless(2, none);
    const plat::Bitmap clickInstall = DrawMainDlgHeadless(2, ready);

    ProgramSession s;
    s.StartDeviceService();
    Child program = s.StartProgram();
    const uint32_t window = s.WaitForWindow();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(s.WaitForScreen(window, connectDevice, "connect-device"));
    const Rest noDevice = MeasureRest(s, program);

    ASSERT_EQ(s.Ctl({"add", kUdid, "version=16.7"}).code, 0);
    ASSERT_TRUE(s.WaitForScreen(window, clickInstall, "click-install"));
    const Rest waiting = MeasureRest(s, program);

    std::vector<double> plugs, infos;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(s.Ctl({"unplug", kUdid}).code, 0);
        ASSERT_TRUE(s.WaitForScreen(window, connectDevice, "unplugged"));
        std::this_thread::sleep_for(milliseconds(500));
        const auto plugged = Clock::now();
        ASSERT_EQ(s.Ctl({"plug", kUdid}).code, 0);
        ASSERT_TRUE(WaitFor([&] { return Screenshot(window).SamePixels(clickInstall); }, seconds(30),
                            milliseconds(5)));
        plugs.push_back(SecondsSince(plugged));
    }
    auto env = s.ProgramEnv(2);
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        RunResult r = e2e::Run({"ideviceinfo", "-u", kUdid, "-k", "ProductVersion"}, env);
        infos.push_back(SecondsSince(start));
        ASSERT_EQ(r.code, 0) << r.output;
    }

    std::printf("\n| Measure | kestroIn | peer |\n|---|---|---|\n");
    std::printf("| resident memory, no device | %.1f MiB | |\n", noDevice.rssKiB / 1024.0);
    std::printf("| resident memory, device waiting for the click | %.1f MiB | |\n", waiting.rssKiB / 1024.0);
    std::printf("| CPU over %d s, no device (program / devicesim) | %.2f %% / %.2f %% of a core | |\n", kIdleSeconds,
                noDevice.programCpu, noDevice.simCpu);
    std::printf("| CPU over %d s, waiting for the click (program / devicesim) | %.2f %% / %.2f %% of a core | |\n",
                kIdleSeconds, waiting.programCpu, waiting.simCpu);
    std::printf("| usbmuxd connections per second, no device | %.1f | |\n", noDevice.connectionsPerSecond);
    std::printf("| usbmuxd connections per second, waiting for the click | %.1f | |\n",
                waiting.connectionsPerSecond);
    std::printf("| plug to \"Click Install\" on screen (median of 3) | %.3f s | ideviceinfo: %.3f s (ratio %.1f) |\n",
                Median(plugs), Median(infos), Median(plugs) / Median(infos));
    std::printf("| load average | %s | |\n\n", LoadAverage().c_str());

    ASSERT_TRUE(s.Key(window, "Escape"));
    program.WaitExit(seconds(10));
}

}  // namespace
}  // namespace e2e
