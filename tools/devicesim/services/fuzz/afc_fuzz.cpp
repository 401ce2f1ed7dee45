// Feeds arbitrary bytes to the AFC parsers and to a whole AFC session over a
// socket pair, on a scratch folder. Aborts if anything appears next to the
// served folders (a path escaped its root).
#include "tools/devicesim/services/DeviceServices.h"
#include "tools/devicesim/services/fuzz/ScratchDevice.h"
#include "tools/devicesim/services/fuzz/ServedBytes.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
using namespace devicesim;

namespace {

fuzz::ScratchDevice& scratch()
{
    static fuzz::ScratchDevice s("afc-fuzz");
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    afc::Header h;
    if (afc::parseAfcHeader(data, size, h) == afc::HeaderCheck::Ok && size > afc::kHeaderSize) {
        afc::Request r;
        size_t hd = static_cast<size_t>(std::min<uint64_t>(h.headerDataLength(), size - afc::kHeaderSize));
        afc::parseAfcRequest(h.operation, data + afc::kHeaderSize, hd, r);
        afc::normaliseDevicePath(r.path);
    }
    afc::normaliseDevicePath(std::string_view(reinterpret_cast<const char*>(data), size));

    auto& s = scratch();
    bool afc2 = size > 0 && (data[0] & 1);
    fuzz::serveBytes(data, size, [&](int fd) { serveAfc(fd, *s.device, afc2); });
    s.checkConfinement();
    // Keep the scratch folders small between runs.
    for (auto root : {s.device->mediaRoot(), s.device->afc2Root()}) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(root, ec))
            fs::remove_all(e.path(), ec);
    }
    return 0;
}
