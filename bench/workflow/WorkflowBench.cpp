// What the workflow costs the machine, measured on the real controller with
// a UI thread whose capture window is the bridge's target.
//
//   workflow_bench idle       20 s of the device watch with no device, 20 s
//                             with a device that waits for the user's trust,
//                             then 20 s of the monitor while the workflow
//                             waits for the install command: CPU of this process
//                             and of a devicesim process, device-list
//                             requests and usbmuxd connections per second
//   workflow_bench baseline   the same without the device events: listing
//                             without pause, presence every millisecond
//   workflow_bench download   a 1 GiB package through the download job and
//                             the whole notice path, against the bound of the
//                             download's own steps (DownloadBound.h) and curl
//                             fetching it from the same packageserver, the
//                             three alternating: median of 3 each
//   workflow_bench notices [N]  N download-percent notices (default 262,144,
//                             a GiB's worth) from a worker through the whole
//                             notice path, with no download around them: the
//                             time per notice, beside as many bare hand-offs
//                             of the bound (DownloadBound.h) in the same run;
//                             steady enough to run under callgrind, which
//                             counts what each notice costs
//
// Run by hand; never part of the test command.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/workflow/DownloadBound.h"
#include "device/iDevice.h"
#include "install/CInstallMessage.h"
#include "install/CInstallerHelp.h"
#include "install/DownloadJob.h"
#include "tools/devicesim/Control.h"
#include "tools/packageserver/PackageServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWindow = 20s;

// The UI thread: a message loop and the bridge's target window, which keeps
// the last notification of each code.
class UiThread {
public:
    UiThread() {
        std::thread([this] { Main(); }).detach();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return window_ != nullptr; });
    }
    void Run(std::function<void()> fn) {
        plat::SendMessage(window_, plat::WM_APP + 1, reinterpret_cast<plat::WPARAM>(&fn), 0);
    }
    // Waits for (code, value); false after the timeout.
    bool WaitFor(int32_t code, int32_t value, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return last_.count(code) && last_[code] == value; });
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        last_.clear();
    }

private:
    void Main() {
        plat::CreateParams params;
        params.proc = [this](plat::WindowHandle hwnd, plat::UINT msg, plat::WPARAM wParam,
                             plat::LPARAM lParam) -> plat::LRESULT {
            if (msg == WM_INSTALL_NOTIFY) {
                // Only a change wakes the waiting thread: a window does no
                // more than keep the value per notice, and waking a third
                // thread 262,144 times a GiB would be the bench's own cost.
                bool changed;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    auto [it, added] = last_.try_emplace(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
                    changed = added || std::exchange(it->second, static_cast<int32_t>(lParam)) != lParam;
                }
                if (changed)
                    changed_.notify_all();
                return 0;
            }
            if (msg == plat::WM_APP + 1) {
                (*reinterpret_cast<std::function<void()>*>(wParam))();
                return 0;
            }
            return plat::DefWindowProc(hwnd, msg, wParam, lParam);
        };
        const plat::WindowHandle window = plat::CreateWindow(params);
        CInstallMessage::GetInstance().SetTarget(window);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            window_ = window;
        }
        changed_.notify_all();
        plat::Msg msg;
        while (plat::GetMessage(&msg) > 0) plat::DispatchMessage(&msg);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    plat::WindowHandle window_ = nullptr;
    std::map<int32_t, int32_t> last_;
};

double CpuSecondsOfSelf() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double CpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

std::map<std::string, uint64_t> SimStats(const std::string& control) {
    std::map<std::string, uint64_t> stats;
    auto reply = devicesim::sendControlCommand(control, "stats");
    if (!reply) return stats;
    std::istringstream lines(*reply);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) stats[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
    }
    return stats;
}

struct Sample {
    double programCpu, simCpu;
    std::map<std::string, uint64_t> stats;
    Clock::time_point at;
};

Sample Take(pid_t sim, const std::string& control) {
    return {CpuSecondsOfSelf(), CpuSecondsOf(sim), SimStats(control), Clock::now()};
}

void Report(const char* what, const Sample& a, const Sample& b) {
    const double seconds = std::chrono::duration<double>(b.at - a.at).count();
    auto rate = [&](const std::string& key) {
        return (b.stats.count(key) ? b.stats.at(key) : 0) - (a.stats.count(key) ? a.stats.at(key) : 0);
    };
    std::printf("%-34s program %5.2f %% CPU, devicesim %5.2f %% CPU, together %5.2f %%; "
                "ListDevices %5.2f/s, usbmuxd connections %5.2f/s (%.1f s)\n",
                what, 100 * (b.programCpu - a.programCpu) / seconds, 100 * (b.simCpu - a.simCpu) / seconds,
                100 * (b.programCpu - a.programCpu + b.simCpu - a.simCpu) / seconds,
                rate("mux.request.ListDevices") / seconds, rate("mux.connections.total") / seconds, seconds);
}

// A devicesim process on a UNIX socket in a folder of its own, which the
// program's device library is pointed at; stopped and removed at the end.
struct SimProcess {
    explicit SimProcess(const std::string& devicesimPath)
        : dir(fs::temp_directory_path() / ("kestro-workflow-bench-" + std::to_string(getpid()))),
          control((dir / "control").string()) {
        fs::create_directories(dir);
        const std::string mux = "UNIX:" + (dir / "usbmuxd").string();
        pid = Spawn({devicesimPath, "serve", "--listen", mux, "--control", control, "--data", (dir / "sim").string()});
        while (!SimStats(control).count("mux.connections.total")) std::this_thread::sleep_for(20ms);
        setenv("USBMUXD_SOCKET_ADDRESS", mux.c_str(), 1);
    }
    ~SimProcess() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    operator pid_t() const { return pid; }

    fs::path dir;
    std::string control;
    pid_t pid = -1;
};

int Idle(const std::string& devicesimPath) {
    const SimProcess sim(devicesimPath);
    const fs::path& dir = sim.dir;
    const std::string& control = sim.control;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

    UiThread ui;
    ui.Run([] { CInstallerHelp::GetInstance().StartDeviceWatch(); });
    std::this_thread::sleep_for(1s);
    Sample a = Take(sim, control);
    std::this_thread::sleep_for(kWindow);
    Report("watch, no device", a, Take(sim, control));

    const std::string udid = "0123456789abcdef0123456789abcdef01234567";
    devicesim::sendControlCommand(control, "add " + udid + " trust=pending");
    if (!ui.WaitFor(NotifyDeviceStatus, TrustNeeded, 60s)) {
        std::fprintf(stderr, "the device did not ask for trust\n");
        return 1;
    }
    std::this_thread::sleep_for(1s);
    a = Take(sim, control);
    std::this_thread::sleep_for(kWindow);
    Report("watch, device asks for trust", a, Take(sim, control));

    devicesim::sendControlCommand(control, "accept " + udid);
    if (!ui.WaitFor(NotifyDeviceStatus, ReadyToInstall, 30s)) {
        std::fprintf(stderr, "the device was not identified\n");
        return 1;
    }
    std::this_thread::sleep_for(1s);
    a = Take(sim, control);
    std::this_thread::sleep_for(kWindow);
    Report("monitor, waiting for the command", a, Take(sim, control));

    return 0;
}

// The same two phases with the pacing the workflow replaced: the watch
// listing devices without pause, the monitor checking presence every
// millisecond (the device layer's calls alone, without notices).
int Baseline(const std::string& devicesimPath) {
    const SimProcess sim(devicesimPath);
    const std::string& control = sim.control;

    auto measure = [&](const char* what, const std::function<void()>& pass) {
        std::atomic<bool> stop{false};
        std::thread loop([&] {
            while (!stop) pass();
        });
        std::this_thread::sleep_for(1s);
        const Sample a = Take(sim, control);
        std::this_thread::sleep_for(kWindow);
        Report(what, a, Take(sim, control));
        stop = true;
        loop.join();
    };
    measure("list without pause, no device", [] { ListDeviceIds(); });
    const std::string udid = "0123456789abcdef0123456789abcdef01234567";
    devicesim::sendControlCommand(control, "add " + udid);
    measure("presence every 1 ms, device", [&] {
        plat::Sleep(1);
        IsDevicePresent(udid);
    });
    return 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int Download(const std::string& curlPath) {
    constexpr uint64_t kSize = 1ull << 30;
    const fs::path dir = fs::temp_directory_path() / ("kestro-workflow-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    packageserver::PackageServer server;
    server.start();
    server.setRoute("/Kestro.ipa", packageserver::Answer::generated(kSize));
    const std::string url = server.url("/Kestro.ipa");

    UiThread ui;
    CInstallerHelp& controller = CInstallerHelp::GetInstance();
    std::vector<double> job, bound, alone, curl;
    for (int run = 0; run < 3; ++run) {
        ui.Forget();
        const Clock::time_point start = Clock::now();
        plat::Worker::Start([&controller, url] {
            download::PackageInfo package;
            download::fillPackageInfo(package, url);
            downloadPackage(controller, package);
        });
        if (!ui.WaitFor(NotifyDownloadPercent, 100, 600s)) {
            std::fprintf(stderr, "the download did not complete\n");
            return 1;
        }
        job.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // The install worker that follows finds no device and clears the folder.
        ui.WaitFor(NotifyFailed, FailedInInstall, 60s);

        const bound::Bound steps = bound::MeasureBound(url, (dir / "bound.part").string());
        if (!steps.ok) {
            std::fprintf(stderr, "the bound's run failed: %s\n", steps.error.c_str());
            return 1;
        }
        bound.push_back(steps.seconds);
        alone.push_back(steps.stepsAlone);

        const Clock::time_point curlStart = Clock::now();
        const pid_t pid = Spawn({curlPath, "-s", "-o", (dir / "curl.ipa").string(), url});
        int status = 0;
        waitpid(pid, &status, 0);
        curl.push_back(std::chrono::duration<double>(Clock::now() - curlStart).count());
        fs::remove(dir / "curl.ipa");
        std::printf("run %d: job with notices %.2f s, bound %.2f s (hand-off: %s, %zu KiB buffer; the steps alone %.2f s), "
                    "curl %.2f s\n",
                    run + 1, job.back(), bound.back(), bound::NameOf(steps.handOff), steps.buffer / 1024, alone.back(),
                    curl.back());
    }
    const double mib = static_cast<double>(kSize) / (1 << 20);
    std::printf("1 GiB, median of 3: job %.2f s (%.0f MiB/s), bound %.2f s, steps alone %.2f s, curl %.2f s (%.0f MiB/s), "
                "ratio to bound %.2f, ratio %.2f\n",
                Median(job), mib / Median(job), Median(bound), Median(alone), Median(curl), mib / Median(curl),
                Median(job) / Median(bound), Median(job) / Median(curl));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

int Notices(int count) {
    UiThread ui;
    CInstallerHelp& controller = CInstallerHelp::GetInstance();
    const Clock::time_point start = Clock::now();
    plat::Worker::Start([&controller, count] {
        // rising like a download's, so the capture window wakes the waiting
        // thread a hundred times, not once per notice
        for (int i = 1; i < count; ++i)
            controller.SendNotice(NoticeDownloadPercent, static_cast<int32_t>(int64_t{i} * 100 / count));
        controller.SendNotice(NoticeDownloadPercent, 100);
    });
    if (!ui.WaitFor(NotifyDownloadPercent, 100, 3600s)) {
        std::fprintf(stderr, "the notices did not arrive\n");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double bare = bound::HandOffSeconds(count);
    std::printf("%d notices in %.3f s: %.2f us each; a bare hand-off %.2f us (%.1f x)\n", count, seconds,
                1e6 * seconds / count, 1e6 * bare, seconds / count / bare);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    int result = 2;
    if (mode == "idle") {
        result = Idle(KESTRO_DEVICESIM_PATH);
    } else if (mode == "baseline") {
        result = Baseline(KESTRO_DEVICESIM_PATH);
    } else if (mode == "download") {
        result = Download("/usr/bin/curl");
    } else if (mode == "notices") {
        result = Notices(argc > 2 ? std::max(1, std::atoi(argv[2])) : 262144);
    } else {
        std::fprintf(stderr, "usage: workflow_bench idle|baseline|download|notices [N]\n");
    }
    std::fflush(stdout);
    std::_Exit(result);  // workers still run; nothing is torn down under them
}
