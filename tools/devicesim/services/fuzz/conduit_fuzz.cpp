// Feeds arbitrary bytes to the zip conduit's entry parser and to whole
// streaming_zip_conduit and house_arrest sessions over a socket pair, on a
// scratch folder. Aborts if anything appears next to the served folders.
#include "tools/devicesim/services/DeviceServices.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace devicesim;

namespace {

struct Scratch {
    fs::path base;
    std::unique_ptr<DeviceServices> device;
    Scratch()
    {
        char tmpl[] = "/tmp/conduit-fuzz-XXXXXX";
        base = ::mkdtemp(tmpl);
        device = std::make_unique<DeviceServices>(base / "media", base / "afc2");
        InstalledApp app;
        app.bundleId = "com.kestro.app";
        app.executable = "Kestro";
        app.fileSharing = true;
        device->addInstalledApp(app);
    }
};

Scratch& scratch()
{
    static Scratch s;
    return s;
}

// The client's bytes in, the replies drained, until the service ends.
void runSession(const uint8_t* data, size_t size, void (*serve)(int, DeviceServices&))
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    std::thread server([&] {
        serve(sv[1], *scratch().device);
        ::shutdown(sv[1], SHUT_RDWR);
    });
    size_t sent = 0;
    bool writeDone = size == 0;
    if (writeDone)
        ::shutdown(sv[0], SHUT_WR);
    char sink[65536];
    for (;;) {
        pollfd p{sv[0], short(POLLIN | (writeDone ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        if ((p.revents & POLLOUT) && !writeDone) {
            ssize_t n = ::send(sv[0], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN) || sent == size) {
                ::shutdown(sv[0], SHUT_WR);
                writeDone = true;
            }
        }
        if (p.revents & (POLLIN | POLLHUP)) {
            ssize_t n = ::recv(sv[0], sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                break;
        }
    }
    ::shutdown(sv[0], SHUT_RDWR);
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
}

void checkConfinement(const fs::path& base)
{
    for (auto& e : fs::directory_iterator(base)) {
        auto n = e.path().filename();
        if (n != "media" && n != "afc2" && n != "Containers")
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zipconduit::LocalHeader h;
    zipconduit::parseLocalHeader(data, size, h);
    if (size < 1)
        return 0;
    auto& s = scratch();
    runSession(data + 1, size - 1, data[0] & 1 ? serveHouseArrest : serveZipConduit);
    checkConfinement(s.base);
    // Keep the scratch folders small between runs.
    std::error_code ec;
    for (auto root : {s.device->mediaRoot(), s.device->containersRoot()})
        for (auto& e : fs::directory_iterator(root, ec))
            fs::remove_all(e.path(), ec);
    return 0;
}
