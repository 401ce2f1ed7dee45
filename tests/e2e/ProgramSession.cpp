// gtest before Xlib, whose macros (None, Bool, Status) collide with it.
#include <gtest/gtest.h>

#include "tests/e2e/ProgramSession.h"

#include <cairo.h>
#include <stdlib.h>

#include <cstring>
#include <memory>

namespace e2e {

RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    char tmpl[] = "/tmp/kestro-e2e-run-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    RunResult r;
    {
        Child child(args, env, tmpl);
        if (child.Pid() <= 0) {
            unlink(tmpl);
            return r;
        }
        const int status = child.Wait();
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::ifstream in(tmpl);
    r.output.assign(std::istreambuf_iterator<char>(in), {});
    unlink(tmpl);
    return r;
}

double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

namespace {
// Owns the suite's display; gtest tears it down after the last test.
class DisplayEnvironment : public ::testing::Environment {
public:
    uitest::XvfbSession& Session() {
        if (!session_) {
            session_ = std::make_unique<uitest::XvfbSession>();
            if (!session_->Start(true)) std::fprintf(stderr, "e2e: Xvfb with openbox did not start\n");
        }
        return *session_;
    }
    void TearDown() override { session_.reset(); }

private:
    std::unique_ptr<uitest::XvfbSession> session_;
};
DisplayEnvironment* const displayEnvironment =
    static_cast<DisplayEnvironment*>(::testing::AddGlobalTestEnvironment(new DisplayEnvironment));
}  // namespace

uitest::XvfbSession& DisplayOnce() { return displayEnvironment->Session(); }

namespace {
struct XConnection {
    Display* d = XOpenDisplay(nullptr);
    ~XConnection() {
        if (d) XCloseDisplay(d);
    }
};
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

WindowInfo QueryWindow(uint32_t id) {
    WindowInfo info;
    XConnection x;
    if (!x.d || !id) return info;
    auto previous = XSetErrorHandler(IgnoreXError);
    XWindowAttributes a;
    if (XGetWindowAttributes(x.d, id, &a)) {
        info.id = id;
        info.viewable = a.map_state == IsViewable;
        info.width = a.width;
        info.height = a.height;
        Window child;
        XTranslateCoordinates(x.d, id, DefaultRootWindow(x.d), 0, 0, &info.x, &info.y, &child);
    }
    XSync(x.d, False);
    XSetErrorHandler(previous);
    return info;
}

std::vector<uint32_t> ClientStack() {
    std::vector<uint32_t> ids;
    XConnection x;
    if (!x.d) return ids;
    Atom stacking = XInternAtom(x.d, "_NET_CLIENT_LIST_STACKING", False);
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.d, DefaultRootWindow(x.d), stacking, 0, 1024, False, XA_WINDOW, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
        auto* w = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < n; ++i) ids.push_back(static_cast<uint32_t>(w[i]));
    }
    if (data) XFree(data);
    return ids;
}

plat::Bitmap Screenshot(uint32_t id) {
    XConnection x;
    if (!x.d || !id) return {};
    auto previous = XSetErrorHandler(IgnoreXError);
    plat::Bitmap shot;
    XWindowAttributes a;
    if (XGetWindowAttributes(x.d, id, &a) && a.map_state == IsViewable) {
        if (XImage* img = XGetImage(x.d, id, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
            shot = plat::Bitmap::Create(a.width, a.height);
            cairo_surface_t* s = shot.Surface();
            cairo_surface_flush(s);
            unsigned char* data = cairo_image_surface_get_data(s);
            const int stride = cairo_image_surface_get_stride(s);
            for (int y = 0; y < a.height; ++y) {
                auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
                for (int px = 0; px < a.width; ++px) row[px] = 0xFF000000u | (XGetPixel(img, px, y) & 0xFFFFFFu);
            }
            cairo_surface_mark_dirty(s);
            XDestroyImage(img);
        }
    }
    XSync(x.d, False);
    XSetErrorHandler(previous);
    return shot;
}

bool Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all).code == 0;
}

std::string LocaleOf(int language) {
    static const char* const names[] = {"",           "zh_CN.UTF-8", "en_US.UTF-8", "ar_EG.UTF-8",
                                        "ru_RU.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", "pt_BR.UTF-8"};
    return language >= 1 && language <= 7 ? names[language] : "C";
}

ProgramSession::ProgramSession() {
    DisplayOnce();
    // A new X server puts the pointer at the screen's centre, over the
    // centred window's install button: park it where it hovers nothing.
    Xdotool({"mousemove", "1270", "790"});
    char tmpl[] = "/tmp/kestro-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    dataHome_ = dir_ / "data-home";
    runtimeDir_ = dir_ / "run";
    mux_ = dir_ / "mux";
    control_ = dir_ / "devicesim.ctl";
    fs::create_directories(dataHome_);
    fs::create_directories(runtimeDir_);
    fs::permissions(runtimeDir_, fs::perms::owner_all);
    if (const char* own = std::getenv("XDG_RUNTIME_DIR")) testRuntimeDir_ = own;
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
}

namespace {
// A helper ends with 0 on SIGTERM; anything else (a crash, a sanitizer's
// report) fails the test that ran it.
void ExpectCleanEnd(int status, const char* helper, const fs::path& log) {
    if (status == -1) return;  // never started
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << helper << " ended with status " << status << "; its output: " << log;
}
}  // namespace

ProgramSession::~ProgramSession() {
    ExpectCleanEnd(packageServer_.Stop(), "packageserver", dir_ / "packageserver.log");
    StopDeviceService();
    if (testRuntimeDir_)
        setenv("XDG_RUNTIME_DIR", testRuntimeDir_->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    // A failed test leaves its folder (pictures, logs) to look at.
    if (::testing::Test::HasFailure() || std::getenv("KESTRO_E2E_KEEP"))
        std::fprintf(stderr, "e2e: session folder kept: %s\n", dir_.c_str());
    else
        fs::remove_all(dir_);
}

void ProgramSession::StartDeviceService() {
    fs::remove(mux_);
    deviceService_ = Child({KESTRO_DEVICESIM, "serve", "--listen", "UNIX:" + mux_.string(), "--control",
                            control_.string(), "--data", (dir_ / "devices").string()},
                           {}, dir_ / "devicesim.log");
    WaitFor([&] { return Ctl({"list"}).code == 0; }, milliseconds(10000));
}

void ProgramSession::StopDeviceService() {
    ExpectCleanEnd(deviceService_.Stop(), "devicesim", dir_ / "devicesim.log");
}

RunResult ProgramSession::Ctl(const std::vector<std::string>& args) {
    std::vector<std::string> all{KESTRO_DEVICESIM, "ctl", "--control", control_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
}

void ProgramSession::StartPackageServer(long bytes, ServerAnswer answer) {
    const fs::path package = dir_ / "Kestro.ipa";
    Run({KESTRO_MAKEIPA, "-b", "com.kestro.app", "-s", std::to_string(bytes), package.string()});
    std::ofstream conf(dir_ / "server.conf");
    conf << "[/Kestro.ipa]\nstatus = " << answer.status << "\n";
    if (answer.status == 200) conf << "file = " << package.string() << "\n";
    if (answer.trickle > 0) conf << "trickle = " << answer.trickle << "\n";
    if (answer.stallAfter >= 0) conf << "stall-after = " << answer.stallAfter << "\n";
    conf.close();
    const fs::path portFile = dir_ / "port";
    packageServer_ = Child({KESTRO_PACKAGESERVER, "--port", std::to_string(KESTRO_LOOPBACK_PORT), "--config",
                            (dir_ / "server.conf").string(), "--port-file", portFile.string(), "--verbose"},
                           {}, dir_ / "packageserver.log");
    WaitFor([&] { return fs::exists(portFile); }, milliseconds(10000));
}

std::vector<std::string> ProgramSession::ProgramEnv(int language) const {
    return {"USBMUXD_SOCKET_ADDRESS=UNIX:" + mux_.string(),
            "XDG_RUNTIME_DIR=" + runtimeDir_.string(),
            "XDG_DATA_HOME=" + dataHome_.string(),
            "HOME=" + dir_.string(),
            "LANG=" + LocaleOf(language),
            "LC_ALL",
            "LC_MESSAGES",
            "KESTRO_UI_BACKEND"};
}

Child ProgramSession::StartProgram(int language, const std::vector<std::string>& extraEnv) {
    auto env = ProgramEnv(language);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    ++programs_;
    return Child({KESTRO_PROGRAM}, env, dir_ / "program.log");
}

uint32_t ProgramSession::WaitForWindow(milliseconds limit) {
    uint32_t id = 0;
    WaitFor(
        [&] {
            id = app::ReadPublishedWindow();
            return id && QueryWindow(id).viewable;
        },
        limit);
    return id && QueryWindow(id).viewable ? id : 0;
}

bool ProgramSession::WaitForScreen(uint32_t window, const plat::Bitmap& expected, const std::string& name,
                                   milliseconds limit) {
    plat::Bitmap last;
    if (WaitFor([&] { return (last = Screenshot(window)).SamePixels(expected); }, limit, milliseconds(50)))
        return true;
    if (last) last.SavePng((dir_ / (name + "-shown.png")).string());
    if (expected) expected.SavePng((dir_ / (name + "-expected.png")).string());
    std::fprintf(stderr, "e2e: %s not shown; pictures in %s\n", name.c_str(), dir_.c_str());
    return false;
}

bool ProgramSession::Click(uint32_t window, int x, int y) {
    const std::string w = std::to_string(window);
    return Xdotool({"mousemove", "--window", w, std::to_string(x), std::to_string(y), "click", "1", "mousemove",
                    "1270", "790"});
}

bool ProgramSession::Key(uint32_t window, const std::string& key) {
    return Xdotool({"windowactivate", "--sync", std::to_string(window), "key", "--clearmodifiers", key});
}

std::string ProgramSession::ProgramOutput() const {
    std::ifstream in(dir_ / "program.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string ProgramSession::ServerLog() const {
    std::ifstream in(dir_ / "packageserver.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace e2e
