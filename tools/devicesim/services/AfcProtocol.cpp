// AFC wire format: the packet header, the requests' fields, device paths.
#include "tools/devicesim/services/DeviceServices.h"
#include "tools/devicesim/services/Internal.h"

#include <cstring>
#include <vector>

namespace devicesim {
namespace afc {

uint64_t getLE(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void putLE(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v & 0xff);
        v >>= 8;
    }
}

HeaderCheck parseAfcHeader(const uint8_t* data, size_t len, Header& out)
{
    if (len < kHeaderSize)
        return HeaderCheck::Short;
    if (std::memcmp(data, kMagic, 8) != 0)
        return HeaderCheck::BadMagic;
    out.entireLength = getLE(data + 8);
    out.thisLength = getLE(data + 16);
    out.packetNum = getLE(data + 24);
    out.operation = getLE(data + 32);
    if (out.thisLength < kHeaderSize || out.entireLength < out.thisLength)
        return HeaderCheck::BadLengths;
    if (out.headerDataLength() > kMaxHeaderData || out.payloadLength() > kMaxPayload)
        return HeaderCheck::TooLarge;
    return HeaderCheck::Ok;
}

void encodeAfcHeader(uint8_t out[kHeaderSize], const Header& h)
{
    std::memcpy(out, kMagic, 8);
    putLE(out + 8, h.entireLength);
    putLE(out + 16, h.thisLength);
    putLE(out + 24, h.packetNum);
    putLE(out + 32, h.operation);
}

uint64_t parseAfcRequest(uint64_t op, const uint8_t* data, size_t len, Request& out)
{
    out = Request{};
    out.op = op;
    size_t pos = 0;
    // A string ends at its NUL; the last string of a packet may also end
    // at the end of the data.
    auto str = [&](std::string& s) -> bool {
        if (pos >= len)
            return false;
        auto begin = data + pos;
        auto nul = static_cast<const uint8_t*>(std::memchr(begin, 0, len - pos));
        size_t n = nul ? static_cast<size_t>(nul - begin) : len - pos;
        s.assign(reinterpret_cast<const char*>(begin), n);
        pos += n + (nul ? 1 : 0);
        return true;
    };
    auto u64 = [&](uint64_t& v) -> bool {
        if (len - pos < 8)
            return false;
        v = getLE(data + pos);
        pos += 8;
        return true;
    };

    switch (op) {
    case GetFileInfo: case MakeDir: case ReadDir: case RemovePath:
        return str(out.path) ? Success : InvalidArg;
    case GetDevInfo:
        return Success;
    case FileOpen:
        return u64(out.mode) && str(out.path) ? Success : InvalidArg;
    case FileRead:
        return u64(out.handle) && u64(out.length) ? Success : InvalidArg;
    case FileWrite: case FileClose: case FileTell:
        return u64(out.handle) ? Success : InvalidArg;
    case FileSeek: {
        uint64_t off = 0;
        if (!(u64(out.handle) && u64(out.mode) && u64(off)))
            return InvalidArg;
        out.offset = static_cast<int64_t>(off);
        return Success;
    }
    case FileSetSize:
        return u64(out.handle) && u64(out.length) ? Success : InvalidArg;
    case RenamePath:
        return str(out.path) && str(out.path2) ? Success : InvalidArg;
    case MakeLink:
        return u64(out.mode) && str(out.path) && str(out.path2) ? Success : InvalidArg;
    default:
        return (op >= 0x01 && op <= 0x28) ? OpNotSupported : UnknownPacketType;
    }
}

std::optional<std::string> normaliseDevicePath(std::string_view path)
{
    if (path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        auto comp = path.substr(i, j - i);
        if (comp == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (!comp.empty() && comp != ".") {
            parts.push_back(comp);
        }
        i = j + 1;
    }
    std::string out;
    for (auto& p : parts) {
        if (!out.empty())
            out += '/';
        out += p;
    }
    return out;
}

} // namespace afc

} // namespace devicesim
