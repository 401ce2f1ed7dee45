#pragma once
// The real program as the user meets it: kestroIn-loopback as a separate
// process on a private Xvfb with openbox, against the devicesim and
// packageserver executables, driven with xdotool.
//
// One display serves a whole test suite (DisplayOnce); each test gets a
// ProgramSession with its own folder, device service, package server and
// program environment (runtime folder with the instance lock and the window
// slot, staging folder, HOME with the host's pairing identity). While the
// session lives the test process uses the same runtime folder, so it reads
// the window the program publishes. The program's built-in package address
// is http://127.0.0.1:<KESTRO_LOOPBACK_PORT>/Kestro.ipa, so the package
// server always listens on that port: tests that start the program run one
// at a time.
//
// What the program shows is judged by screenshots of its window, compared
// pixel for pixel with the dialog drawn headless in the same state.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/SingleInstance.h"
#include "platform/core/Kernel.h"
#include "platform/ui/Gdi.h"
#include "tests/ui/XvfbSession.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Polls `condition` every `period` until it holds or `limit` has passed.
template <typename F>
bool WaitFor(F condition, milliseconds limit, milliseconds period = milliseconds(20)) {
    const auto end = Clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(period);
    }
}

// A child process with extra environment (name=value; a bare name unsets it)
// and its output in a file.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string s(*e);
            auto eq = s.find('=');
            if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
        }
        for (const auto& e : env) {
            auto eq = e.find('=');
            if (eq == std::string::npos)
                vars.erase(e);
            else
                vars[e.substr(0, eq)] = e.substr(eq + 1);
        }
        std::vector<std::string> envStrings;
        for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
    Child& operator=(Child&& o) noexcept {
        Stop();
        pid_ = std::exchange(o.pid_, -1);
        status_ = o.status_;
        return *this;
    }
    ~Child() { Stop(); }

    pid_t Pid() const { return pid_; }
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        status_ = r == pid_ ? status : -1;
        pid_ = -1;
        return false;
    }
    // Waits for the end without limit; the exit status.
    int Wait() {
        if (pid_ > 0) {
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return status_;
    }
    // The exit status once the process has ended within `limit`.
    std::optional<int> WaitExit(milliseconds limit) {
        if (!WaitFor([&] { return !Running(); }, limit, milliseconds(5))) return std::nullopt;
        return status_;
    }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Ends the process with SIGTERM (SIGKILL after 5 s); its exit status, -1
    // when none was started.
    int Stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        if (!WaitExit(milliseconds(5000))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs a command to its end; its output (stdout and stderr) and exit code.
struct RunResult {
    int code = -1;
    std::string output;
};
RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// CPU time of a process in seconds (user + system), from /proc.
double CpuSeconds(pid_t pid);
// Resident memory of a process in KiB, from /proc.
long ResidentKiB(pid_t pid);

// The private display of the suite: Xvfb and openbox, started on first use.
uitest::XvfbSession& DisplayOnce();

// The X server's view of the program's windows.
struct WindowInfo {
    uint32_t id = 0;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
};
WindowInfo QueryWindow(uint32_t id);
// Top-level client windows the window manager knows, bottom to top.
std::vector<uint32_t> ClientStack();
// What the X server shows in the window; empty when it is not viewable.
plat::Bitmap Screenshot(uint32_t id);

// Runs xdotool with the arguments; true on exit code 0.
bool Xdotool(const std::vector<std::string>& args);

// The languages' locale names by Language number (1..7).
std::string LocaleOf(int language);

struct ServerAnswer {
    int status = 200;
    long trickle = 0;      // bytes per second; 0: full speed
    long stallAfter = -1;  // bytes; -1: never
};

class ProgramSession {
public:
    ProgramSession();
    ~ProgramSession();

    const fs::path& Dir() const { return dir_; }

    // The device service on a UNIX socket of the session's folder.
    void StartDeviceService();
    void StopDeviceService();
    pid_t DeviceServicePid() const { return deviceService_.Pid(); }
    // `devicesim ctl ARGS...`; the reply (stdout) and exit code.
    RunResult Ctl(const std::vector<std::string>& args);

    // A package of `bytes` made with makeipa, served at /Kestro.ipa.
    void StartPackageServer(long bytes, ServerAnswer answer = {});

    // Starts kestroIn-loopback (a second call starts another instance).
    Child StartProgram(int language = 2, const std::vector<std::string>& extraEnv = {});
    std::vector<std::string> ProgramEnv(int language) const;

    // The window the program published, once viewable (0 when none within limit).
    uint32_t WaitForWindow(milliseconds limit = milliseconds(15000));
    // Waits until the window shows exactly `expected`; false on timeout. On
    // failure the last screenshot and the expected drawing are saved beside
    // each other in the session's folder under `name`.
    bool WaitForScreen(uint32_t window, const plat::Bitmap& expected, const std::string& name,
                       milliseconds limit = milliseconds(20000));

    // A click at client coordinates, then the pointer is parked outside the window.
    bool Click(uint32_t window, int x, int y);
    // A key pressed in the activated window (X key name: Escape, Return).
    bool Key(uint32_t window, const std::string& key);

    fs::path StagingFolder() const { return dataHome_ / "KestroInstall_PLM"; }
    std::string ProgramOutput() const;
    std::string ServerLog() const;
    int ProgramsStarted() const { return programs_; }

private:
    fs::path dir_, dataHome_, runtimeDir_, mux_, control_;
    std::optional<std::string> testRuntimeDir_;  // the test process's own, restored at the end
    Child deviceService_, packageServer_;
    int programs_ = 0;
};

// Dialog coordinates of the controls.
inline constexpr int kInstallX = 212 + 100, kInstallY = 62 + 35;
inline constexpr int kCloseX = 402 + 13, kCloseY = 14;
inline constexpr char kUdid[] = "00008030000a1b2c3d4e5f60718293a4b5c6d7e8";

}  // namespace e2e
