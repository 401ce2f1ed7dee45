// Feeds arbitrary bytes to the zip conduit's entry parser and to whole
// streaming_zip_conduit and house_arrest sessions over a socket pair, on a
// scratch folder. Aborts if anything appears next to the served folders.
#include "tools/devicesim/services/DeviceServices.h"
#include "tools/devicesim/services/fuzz/ScratchDevice.h"
#include "tools/devicesim/services/fuzz/ServedBytes.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace devicesim;

namespace {

fuzz::ScratchDevice& scratch()
{
    static fuzz::ScratchDevice s = [] {
        fuzz::ScratchDevice made("conduit-fuzz");
        InstalledApp app;
        app.bundleId = "com.kestro.app";
        app.executable = "Kestro";
        app.fileSharing = true;
        made.device->addInstalledApp(app);
        return made;
    }();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zipconduit::LocalHeader h;
    zipconduit::parseLocalHeader(data, size, h);
    if (size < 1)
        return 0;
    auto& s = scratch();
    auto serve = data[0] & 1 ? serveHouseArrest : serveZipConduit;
    fuzz::serveBytes(data + 1, size - 1, [&](int fd) { serve(fd, *s.device); });
    s.checkConfinement();
    // Keep the scratch folders small between runs.
    std::error_code ec;
    for (auto root : {s.device->mediaRoot(), s.device->containersRoot()})
        for (auto& e : fs::directory_iterator(root, ec))
            fs::remove_all(e.path(), ec);
    return 0;
}
