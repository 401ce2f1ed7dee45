// streaming_zip_conduit server: the package arrives as a stream of zip local
// entries after an initial plist, is unpacked into the media folder, and is
// then installed with the same statuses and outcomes as the installation proxy.
#include "tools/devicesim/services/DeviceServices.h"
#include "tools/devicesim/services/Internal.h"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace devicesim {

namespace zipconduit {

namespace {
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
} // namespace

HeaderCheck parseLocalHeader(const uint8_t* data, size_t len, LocalHeader& out)
{
    if (len < kLocalHeaderSize)
        return HeaderCheck::Short;
    if (le32(data) != kLocalHeaderSignature)
        return HeaderCheck::BadSignature;
    out.flags = le16(data + 6);
    out.method = le16(data + 8);
    out.crc32 = le32(data + 14);
    out.compressedSize = le32(data + 18);
    out.uncompressedSize = le32(data + 22);
    out.nameLength = le16(data + 26);
    out.extraLength = le16(data + 28);
    bool streamable = (out.flags & 0x0008) == 0 && out.method == 0 &&
                      out.compressedSize == out.uncompressedSize && out.nameLength > 0 &&
                      out.nameLength <= kMaxNameLength;
    return streamable ? HeaderCheck::Ok : HeaderCheck::Unsupported;
}

} // namespace zipconduit

namespace {

using namespace zipconduit;

constexpr size_t kMaxEntries = 200000;
constexpr uint64_t kMaxInfoPlist = 4 * 1024 * 1024;

class ConduitSession {
public:
    ConduitSession(int fd, DeviceServices& device) : fd_(fd), access_(device) {}
    ~ConduitSession()
    {
        if (staging_ >= 0)
            ::close(staging_);
    }

    void run()
    {
        auto subdir = readInitialRequest();
        if (!subdir)
            return;
        auto norm = afc::normaliseDevicePath(*subdir);
        if (!norm || norm->empty() || fsx::makeDirs(access_.rootFd(false), *norm) != afc::Success ||
            (staging_ = fsx::openBeneath(access_.rootFd(false), *norm, O_RDONLY | O_DIRECTORY)) < 0) {
            reply("Error", "InvalidPath");
            return;
        }
        if (!receiveEntries())
            return;  // the stream broke: nothing sensible can follow
        runInstall(fd_, access_, InstallService::ZipConduit, plan());
    }

private:
    // The first message: {MediaSubdir, InstallTransferredDirectory,
    // UserInitiatedTransfer, InstallOptionsDictionary}.
    std::optional<std::string> readInitialRequest()
    {
        std::string body;
        if (plistmsg::readMessage(fd_, body) != plistmsg::ReadResult::Ok)
            return std::nullopt;
        auto msg = plistx::parse(body.data(), body.size());
        if (!msg || plist_get_node_type(msg.get()) != PLIST_DICT)
            return std::nullopt;
        InstallRequest req;
        req.command = "StreamingZip";
        req.packagePath = plistx::string(msg.get(), "MediaSubdir");
        if (plist_t opts = plist_dict_get_item(msg.get(), "InstallOptionsDictionary"))
            req.clientOptionsXml = plistx::toXml(opts);
        auto subdir = req.packagePath;
        access_.locked([&](DeviceServices& d) {
            ServiceAccess::requests(d).push_back(std::move(req));
            ++ServiceAccess::counters(d).installRequests;
        });
        if (!subdir)
            reply("Error", "InvalidPath");
        return subdir;
    }

    bool reply(const char* key, const char* value)
    {
        plistx::Owned d(plist_new_dict());
        plist_dict_set_item(d.get(), key, plist_new_string(value));
        return plistx::send(fd_, d.get());
    }

    bool readExact(void* buf, size_t n) { return io::recvAll(fd_, buf, n) == n; }

    // Local entries until the central directory's signature. False when the
    // stream is not one (wrong signature, an entry that cannot be streamed,
    // too many entries, or the client went away).
    bool receiveEntries()
    {
        for (size_t count = 0;; ++count) {
            uint8_t raw[kLocalHeaderSize];
            if (!readExact(raw, 4))
                return false;
            if (raw[0] == 'P' && raw[1] == 'K' && raw[2] == 1 && raw[3] == 2)
                return true;
            LocalHeader h;
            if (count >= kMaxEntries || !readExact(raw + 4, kLocalHeaderSize - 4) ||
                parseLocalHeader(raw, sizeof raw, h) != HeaderCheck::Ok)
                return false;
            std::string name(h.nameLength, '\0');
            std::vector<uint8_t> extra(h.extraLength);
            if (!readExact(name.data(), name.size()) || !readExact(extra.data(), extra.size()))
                return false;
            if (!receiveEntry(name, h))
                return false;
        }
    }

    bool receiveEntry(const std::string& name, const LocalHeader& h)
    {
        auto path = afc::normaliseDevicePath(name);
        bool dir = name.back() == '/';
        int out = -1;
        if (!path || path->empty() || (dir && h.compressedSize != 0)) {
            extractionFailed_ = true;
        } else if (dir) {
            extractionFailed_ |= fsx::makeDirs(staging_, *path) != afc::Success;
        } else {
            if (infoPlist_.empty() && isInfoPlistName(*path))
                infoPlist_ = *path;
            auto parent = fsx::splitParent(*path).first;
            if (fsx::makeDirs(staging_, parent) == afc::Success)
                out = fsx::openBeneath(staging_, *path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            extractionFailed_ |= out < 0;
        }
        // The data is read in any case, to stay in step with the stream.
        uLong crc = ::crc32(0, nullptr, 0);
        uint8_t buf[65536];
        for (uint32_t left = h.compressedSize; left > 0;) {
            size_t n = std::min<size_t>(left, sizeof buf);
            if (!readExact(buf, n)) {
                if (out >= 0)
                    ::close(out);
                return false;
            }
            crc = ::crc32(crc, buf, static_cast<uInt>(n));
            if (out >= 0 && !io::writeAll(out, buf, n))
                extractionFailed_ = true;
            left -= static_cast<uint32_t>(n);
        }
        if (out >= 0)
            ::close(out);
        if (!dir && crc != h.crc32)
            extractionFailed_ = true;
        return true;
    }

    // What the install reports: extraction fails after two statuses, the
    // bundle check after three.
    InstallPlan plan()
    {
        InstallPlan p;
        if (extractionFailed_) {
            p.package = packageFailure("PackageExtractionFailed", "Failed to extract package: corrupt stream");
            p.packageErrorAfter = 2;
            return p;
        }
        p.package = infoPlist_.empty()
                        ? packageFailure("PackageInspectionFailed",
                                         "Failed to get the bundle: no Payload/<Name>.app/Info.plist in the package")
                        : inspectInfoPlist(readInfoPlist());
        p.packageErrorAfter = 3;
        return p;
    }

    std::string readInfoPlist()
    {
        std::string bytes;
        int fd = fsx::openBeneath(staging_, infoPlist_, O_RDONLY);
        if (fd < 0)
            return bytes;
        char buf[65536];
        ssize_t n;
        while (bytes.size() <= kMaxInfoPlist && (n = ::read(fd, buf, sizeof buf)) > 0)
            bytes.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return bytes.size() <= kMaxInfoPlist ? bytes : std::string();
    }

    int fd_;
    ServiceAccess access_;
    int staging_ = -1;
    bool extractionFailed_ = false;
    std::string infoPlist_;  // path of the bundle's Info.plist in the staging folder
};

} // namespace

void serveZipConduit(int fd, DeviceServices& device)
{
    ConduitSession session(fd, device);
    session.run();
}

} // namespace devicesim
