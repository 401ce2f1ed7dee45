// The generated body's bytes. Byte x is bits 13 to 20 of x * 2654435761
// (mod 2^64) xor bits 20 to 27 of x: it repeats only every 256 MiB, so a lost,
// repeated or reordered block of a transfer shows.
//
// A generated body is what the benches download, and the server makes it
// while it sends, on the same processors as the client it serves: it is made
// a MiB at a time, where the second term is fixed and the product grows by
// the same step from byte to byte (only its low 32 bits matter), a loop the
// compiler turns into vector code (this file is built with -O3).
#include "tools/packageserver/PackageServer.h"

#include <algorithm>

namespace packageserver {

void PackageServer::fillPattern(std::uint64_t offset, char* out, std::size_t size) {
    constexpr std::uint32_t kStep = 2654435761u;
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    while (size > 0) {
        const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMiB - offset % kMiB));
        const std::uint32_t high = static_cast<std::uint32_t>(offset >> 20);
        std::uint32_t product = static_cast<std::uint32_t>(offset) * kStep;
        for (std::size_t i = 0; i < run; ++i) {
            out[i] = static_cast<char>((product >> 13) ^ high);
            product += kStep;
        }
        out += run;
        offset += run;
        size -= run;
    }
}

std::string PackageServer::pattern(std::uint64_t offset, std::size_t size) {
    std::string text(size, '\0');
    fillPattern(offset, text.data(), size);
    return text;
}

}  // namespace packageserver
