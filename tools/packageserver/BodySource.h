// Where the body bytes of a scripted answer come from: a file, the
// generated pattern (any size, nothing held in memory) or the answer's text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "tools/packageserver/PackageServer.h"

namespace packageserver {

class BodySource {
public:
    explicit BodySource(const Answer& answer) : answer_(answer) {
        if (!answer.file.empty()) {
            fd_ = ::open(answer.file.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
                ok_ = false;
                return;
            }
            size_ = static_cast<std::uint64_t>(st.st_size);
        } else if (answer.generatedSize) {
            size_ = *answer.generatedSize;
        } else {
            size_ = answer.body.size();
        }
    }
    ~BodySource() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;

    bool ok() const { return ok_; }
    std::uint64_t size() const { return size_; }

    // Fills `out` with `n` bytes from `offset`; false when the file fails.
    bool read(std::uint64_t offset, char* out, std::size_t n) const {
        if (fd_ >= 0) {
            while (n > 0) {
                const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
                if (got <= 0)
                    return false;
                out += got;
                n -= static_cast<std::size_t>(got);
                offset += static_cast<std::uint64_t>(got);
            }
            return true;
        }
        if (answer_.generatedSize) {
            PackageServer::fillPattern(offset, out, n);
            return true;
        }
        std::memcpy(out, answer_.body.data() + offset, n);
        return true;
    }

private:
    const Answer& answer_;
    int fd_ = -1;
    bool ok_ = true;
    std::uint64_t size_ = 0;
};

}  // namespace packageserver
