// AFC server over a folder on the host: the media folder, afc2's root, or an
// app container vended by house_arrest.
#include "tools/devicesim/services/DeviceServices.h"
#include "tools/devicesim/services/Internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace devicesim {

namespace {

using namespace afc;

class AfcSession {
public:
    AfcSession(int fd, DeviceServices& device, const AfcRoot& root)
        : fd_(fd), access_(device), afc2_(root.afc2), root_(root.fd), rootPath_(root.path), onlyTop_(root.onlyTop)
    {
    }

    ~AfcSession()
    {
        for (auto& [h, f] : files_)
            closeFile(f, false);
    }

    void run()
    {
        access_.locked([&](DeviceServices& d) {
            auto& c = ServiceAccess::counters(d);
            if (afc2_) { ++c.afc2Open; ++c.afc2Total; } else { ++c.afcOpen; ++c.afcTotal; }
        });
        serve();
        flushReceived();
        access_.locked([&](DeviceServices& d) {
            auto& c = ServiceAccess::counters(d);
            if (afc2_) --c.afc2Open; else --c.afcOpen;
        });
    }

private:
    struct OpenFile {
        int fd = -1;
        long record = -1; // index into the device's file records, -1 when read-only
        bool writable = false;
    };

    void serve()
    {
        uint8_t raw[kHeaderSize];
        for (;;) {
            if (!readExact(raw, kHeaderSize))
                return;
            Header h;
            if (parseAfcHeader(raw, kHeaderSize, h) != HeaderCheck::Ok)
                return; // unframed stream: nothing sensible can follow
            headerData_.resize(h.headerDataLength());
            if (!readExact(headerData_.data(), headerData_.size()))
                return;
            payload_.resize(h.payloadLength());
            if (!readExact(payload_.data(), payload_.size()))
                return;
            flushReceived();
            if (!handle(h))
                return;
        }
    }

    // Reads exactly `len` bytes, honouring the drop-after-N-bytes fault.
    bool readExact(void* buf, size_t len)
    {
        auto p = static_cast<uint8_t*>(buf);
        size_t got = 0;
        while (got < len) {
            size_t want = len - got;
            bool drop = false;
            access_.inspect([&](DeviceServices& d) {
                auto& limit = ServiceAccess::afcDropAfter(d);
                if (!limit)
                    return;
                if (received_ >= *limit) {
                    limit.reset();
                    drop = true;
                } else {
                    want = static_cast<size_t>(std::min<uint64_t>(want, *limit - received_));
                }
            });
            if (drop) {
                ::shutdown(fd_, SHUT_RDWR);
                return false;
            }
            ssize_t n = ::recv(fd_, p + got, want, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
            received_ += static_cast<uint64_t>(n);
            unflushed_ += static_cast<uint64_t>(n);
        }
        return true;
    }

    void flushReceived()
    {
        if (unflushed_ == 0)
            return;
        uint64_t n = unflushed_;
        unflushed_ = 0;
        access_.locked([&](DeviceServices& d) { ServiceAccess::counters(d).afcBytesReceived += n; });
    }

    // --- replies: each one written with a single send

    bool reply(uint64_t packetNum, uint64_t op, const void* data, size_t len, bool inHeader)
    {
        out_.resize(kHeaderSize + len);
        Header h;
        h.entireLength = kHeaderSize + len;
        h.thisLength = inHeader ? h.entireLength : kHeaderSize;
        h.packetNum = packetNum;
        h.operation = op;
        encodeAfcHeader(out_.data(), h);
        if (len)
            std::memcpy(out_.data() + kHeaderSize, data, len);
        access_.inspect([&](DeviceServices& d) { ++ServiceAccess::counters(d).afcRequests; });
        return io::sendAll(fd_, out_.data(), out_.size());
    }

    bool status(uint64_t packetNum, uint64_t code)
    {
        uint8_t v[8];
        putLE(v, code);
        return reply(packetNum, Status, v, 8, true);
    }

    bool value(uint64_t packetNum, uint64_t op, uint64_t x)
    {
        uint8_t v[8];
        putLE(v, x);
        return reply(packetNum, op, v, 8, true);
    }

    bool data(uint64_t packetNum, const std::string& bytes)
    {
        return reply(packetNum, Data, bytes.data(), bytes.size(), false);
    }

    // --- requests

    bool handle(const Header& h)
    {
        Request r;
        uint64_t st = parseAfcRequest(h.operation, headerData_.data(), headerData_.size(), r);
        if (st != Success)
            return status(h.packetNum, st);
        uint64_t pn = h.packetNum;

        std::string path;
        if (!r.path.empty() || h.operation == GetFileInfo || h.operation == ReadDir ||
            h.operation == MakeDir || h.operation == RemovePath || h.operation == FileOpen ||
            h.operation == RenamePath) {
            if (r.path.size() > kMaxPathLength)
                return status(pn, InvalidArg);
            auto norm = normaliseDevicePath(r.path);
            if (!norm || !visible(*norm))
                return status(pn, PermDenied);
            path = *norm;
        }

        switch (h.operation) {
        case GetFileInfo: return fileInfo(pn, path);
        case GetDevInfo: return devInfo(pn);
        case MakeDir: return status(pn, fsx::makeDirs(root_, path));
        case ReadDir: return readDir(pn, path);
        case RemovePath: return status(pn, removePath(path));
        case RenamePath: return status(pn, renamePath(path, r.path2));
        case MakeLink: return status(pn, PermDenied); // links could point anywhere
        case FileOpen: return fileOpen(pn, path, r.mode);
        case FileWrite: return fileWrite(pn, r.handle);
        case FileRead: return fileRead(pn, r.handle, r.length);
        case FileSeek: return fileSeek(pn, r.handle, r.mode, r.offset);
        case FileTell: return fileTell(pn, r.handle);
        case FileSetSize: return fileSetSize(pn, r.handle, r.length);
        case FileClose: return fileClose(pn, r.handle);
        default: return status(pn, OpNotSupported);
        }
    }

    // Whether a normalised path is inside the part of the root this session shows.
    bool visible(const std::string& path) const
    {
        return onlyTop_.empty() || path.empty() || path == onlyTop_ || path.starts_with(onlyTop_ + "/");
    }

    static std::string kv(std::initializer_list<std::pair<const char*, std::string>> items)
    {
        std::string s;
        for (auto& [k, v] : items) {
            s += k;
            s += '\0';
            s += v;
            s += '\0';
        }
        return s;
    }

    bool fileInfo(uint64_t pn, const std::string& path)
    {
        struct stat st {};
        if (path.empty()) {
            if (::fstat(root_, &st) != 0)
                return status(pn, fsx::afcStatusFromErrno(errno));
        } else {
            auto [parent, name] = fsx::splitParent(path);
            int pfd = fsx::openBeneath(root_, parent, O_PATH | O_DIRECTORY);
            if (pfd < 0)
                return status(pn, fsx::afcStatusFromErrno(errno));
            int rc = ::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            int err = errno;
            ::close(pfd);
            if (rc != 0)
                return status(pn, fsx::afcStatusFromErrno(err));
        }
        const char* fmt = S_ISDIR(st.st_mode)   ? "S_IFDIR"
                          : S_ISLNK(st.st_mode) ? "S_IFLNK"
                          : S_ISREG(st.st_mode) ? "S_IFREG"
                                                : "S_IFIFO";
        auto ns = [](const timespec& t) {
            return std::to_string(static_cast<uint64_t>(t.tv_sec) * 1000000000ull +
                                  static_cast<uint64_t>(t.tv_nsec));
        };
        return data(pn, kv({{"st_size", std::to_string(st.st_size)},
                            {"st_blocks", std::to_string(st.st_blocks)},
                            {"st_nlink", std::to_string(st.st_nlink)},
                            {"st_ifmt", fmt},
                            {"st_mtime", ns(st.st_mtim)},
                            {"st_birthtime", ns(st.st_ctim)}}));
    }

    // The simulated device's model and disk, the figures lockdown reports too.
    bool devInfo(uint64_t pn)
    {
        DiskUsage disk = access_.device().diskUsage();
        return data(pn, kv({{"Model", access_.device().deviceModel()},
                            {"FSTotalBytes", std::to_string(disk.totalDataCapacity)},
                            {"FSFreeBytes", std::to_string(disk.totalDataAvailable)},
                            {"FSBlockSize", std::to_string(disk.blockSize)}}));
    }

    bool readDir(uint64_t pn, const std::string& path)
    {
        int dfd = fsx::openBeneath(root_, path, O_RDONLY | O_DIRECTORY);
        if (dfd < 0)
            return status(pn, errno == ENOTDIR ? ObjectNotFound : fsx::afcStatusFromErrno(errno));
        DIR* dir = ::fdopendir(dfd);
        if (!dir) {
            ::close(dfd);
            return status(pn, NoResources);
        }
        std::vector<std::string> names;
        size_t total = 0;
        while (auto* e = ::readdir(dir)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || (path.empty() && !visible(n)))
                continue;
            total += n.size() + 1;
            if (total > kMaxPayload)
                break;
            names.push_back(std::move(n));
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        std::string out(".\0..\0", 5);
        for (auto& n : names) {
            out += n;
            out += '\0';
        }
        return data(pn, out);
    }

    uint64_t removePath(const std::string& path)
    {
        if (path.empty())
            return PermDenied;
        auto [parent, name] = fsx::splitParent(path);
        int pfd = fsx::openBeneath(root_, parent, O_PATH | O_DIRECTORY);
        if (pfd < 0)
            return fsx::afcStatusFromErrno(errno);
        int rc = ::unlinkat(pfd, name.c_str(), 0);
        if (rc != 0 && errno == EISDIR)
            rc = ::unlinkat(pfd, name.c_str(), AT_REMOVEDIR);
        int err = errno;
        ::close(pfd);
        return rc == 0 ? Success : fsx::afcStatusFromErrno(err == EEXIST ? ENOTEMPTY : err);
    }

    uint64_t renamePath(const std::string& from, const std::string& toRaw)
    {
        if (toRaw.size() > kMaxPathLength)
            return InvalidArg;
        auto to = normaliseDevicePath(toRaw);
        if (!to || to->empty() || from.empty() || !visible(*to))
            return PermDenied;
        auto [fp, fn] = fsx::splitParent(from);
        auto [tp, tn] = fsx::splitParent(*to);
        int ffd = fsx::openBeneath(root_, fp, O_PATH | O_DIRECTORY);
        if (ffd < 0)
            return fsx::afcStatusFromErrno(errno);
        int tfd = fsx::openBeneath(root_, tp, O_PATH | O_DIRECTORY);
        if (tfd < 0) {
            int err = errno;
            ::close(ffd);
            return fsx::afcStatusFromErrno(err);
        }
        int rc = ::renameat(ffd, fn.c_str(), tfd, tn.c_str());
        int err = errno;
        ::close(ffd);
        ::close(tfd);
        return rc == 0 ? Success : fsx::afcStatusFromErrno(err);
    }

    OpenFile* find(uint64_t handle)
    {
        auto it = files_.find(handle);
        return it == files_.end() ? nullptr : &it->second;
    }

    bool fileOpen(uint64_t pn, const std::string& path, uint64_t mode)
    {
        int flags;
        switch (mode) {
        case 1: flags = O_RDONLY; break;
        case 2: flags = O_RDWR; break;
        case 3: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case 4: flags = O_RDWR | O_CREAT | O_TRUNC; break;
        case 5: flags = O_WRONLY | O_CREAT | O_APPEND; break;
        case 6: flags = O_RDWR | O_CREAT | O_APPEND; break;
        default: return status(pn, InvalidArg);
        }
        if (path.empty())
            return status(pn, ObjectIsDir);
        if (files_.size() >= kMaxOpenFiles)
            return status(pn, NoResources);
        int fd = fsx::openBeneath(root_, path, flags | O_NOCTTY | O_NONBLOCK, 0644);
        if (fd < 0)
            return status(pn, fsx::afcStatusFromErrno(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            bool dir = S_ISDIR(st.st_mode);
            ::close(fd);
            return status(pn, dir ? ObjectIsDir : PermDenied);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        OpenFile f;
        f.fd = fd;
        f.writable = mode != 1;
        if (f.writable) {
            AfcFileRecord rec;
            rec.afc2 = afc2_;
            rec.devicePath = path;
            rec.hostPath = rootPath_ / path;
            f.record = access_.locked([&](DeviceServices& d) {
                auto& v = ServiceAccess::files(d);
                v.push_back(std::move(rec));
                return static_cast<long>(v.size() - 1);
            });
        }
        uint64_t handle = nextHandle_++;
        files_[handle] = f;
        return value(pn, FileOpenRes, handle);
    }

    bool fileWrite(uint64_t pn, uint64_t handle)
    {
        auto* f = find(handle);
        if (!f)
            return status(pn, InvalidArg);
        if (!f->writable)
            return status(pn, PermDenied);
        size_t done = 0;
        while (done < payload_.size()) {
            ssize_t n = ::write(f->fd, payload_.data() + done, payload_.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                uint64_t code = n < 0 ? fsx::afcStatusFromErrno(errno) : WriteError;
                noteWritten(*f, done);
                return status(pn, code == UnknownError ? WriteError : code);
            }
            done += static_cast<size_t>(n);
        }
        noteWritten(*f, done);
        return status(pn, Success);
    }

    void noteWritten(const OpenFile& f, size_t n)
    {
        if (f.record < 0 || n == 0)
            return;
        access_.locked([&](DeviceServices& d) {
            ServiceAccess::files(d)[static_cast<size_t>(f.record)].bytesWritten += n;
        });
    }

    bool fileRead(uint64_t pn, uint64_t handle, uint64_t length)
    {
        auto* f = find(handle);
        if (!f)
            return status(pn, InvalidArg);
        length = std::min(length, kMaxReadLength);
        readBuf_.resize(static_cast<size_t>(length));
        size_t got = 0;
        while (got < readBuf_.size()) {
            ssize_t n = ::read(f->fd, readBuf_.data() + got, readBuf_.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return status(pn, errno == EBADF ? PermDenied : ReadError);
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        return reply(pn, Data, readBuf_.data(), got, false);
    }

    bool fileSeek(uint64_t pn, uint64_t handle, uint64_t whence, int64_t offset)
    {
        auto* f = find(handle);
        if (!f)
            return status(pn, InvalidArg);
        int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
        if (w < 0)
            return status(pn, InvalidArg);
        if (::lseek(f->fd, offset, w) < 0)
            return status(pn, InvalidArg);
        return status(pn, Success);
    }

    bool fileTell(uint64_t pn, uint64_t handle)
    {
        auto* f = find(handle);
        if (!f)
            return status(pn, InvalidArg);
        off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
        if (pos < 0)
            return status(pn, fsx::afcStatusFromErrno(errno));
        return value(pn, FileTellRes, static_cast<uint64_t>(pos));
    }

    bool fileSetSize(uint64_t pn, uint64_t handle, uint64_t size)
    {
        auto* f = find(handle);
        if (!f)
            return status(pn, InvalidArg);
        if (!f->writable)
            return status(pn, PermDenied);
        if (size > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(f->fd, static_cast<off_t>(size)) != 0)
            return status(pn, size > static_cast<uint64_t>(INT64_MAX) ? InvalidArg
                                                                       : fsx::afcStatusFromErrno(errno));
        return status(pn, Success);
    }

    bool fileClose(uint64_t pn, uint64_t handle)
    {
        auto it = files_.find(handle);
        if (it == files_.end())
            return status(pn, InvalidArg);
        closeFile(it->second, true);
        files_.erase(it);
        return status(pn, Success);
    }

    void closeFile(OpenFile& f, bool byClient)
    {
        ::close(f.fd);
        f.fd = -1;
        if (f.record >= 0 && byClient) {
            access_.locked([&](DeviceServices& d) {
                ServiceAccess::files(d)[static_cast<size_t>(f.record)].closed = true;
            });
        }
    }

    int fd_;
    ServiceAccess access_;
    bool afc2_;
    int root_;
    std::filesystem::path rootPath_;
    std::string onlyTop_;
    std::map<uint64_t, OpenFile> files_;
    uint64_t nextHandle_ = 1;
    uint64_t received_ = 0;
    uint64_t unflushed_ = 0;
    std::vector<uint8_t> headerData_;
    std::vector<uint8_t> payload_;
    std::vector<uint8_t> readBuf_;
    std::vector<uint8_t> out_;
};

} // namespace

void serveAfc(int fd, DeviceServices& device, bool afc2)
{
    ServiceAccess access(device);
    serveAfcAt(fd, device, {access.rootFd(afc2), afc2 ? device.afc2Root() : device.mediaRoot(), afc2, {}});
}

void serveAfcAt(int fd, DeviceServices& device, const AfcRoot& root)
{
    AfcSession session(fd, device, root);
    session.run();
}

} // namespace devicesim
