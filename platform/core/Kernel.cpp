#include "platform/core/Kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/core/Thread.h"

namespace plat {

// ---------------------------------------------------------------- events

Event::Event(EventReset mode, bool initiallySet) : mode_(mode), set_(initiallySet) {}

Event::~Event() = default;

void Event::Set() {
    std::lock_guard<std::mutex> guard(lock_);
    if (set_)
        return;
    set_ = true;
    if (mode_ == EventReset::Manual)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> guard(lock_);
    return set_;
}

void Event::WakeAll(void* self) {
    auto* event = static_cast<Event*>(self);
    std::lock_guard<std::mutex> guard(event->lock_);
    event->cv_.notify_all();
}

WaitResult Event::Wait(uint32_t timeoutMs) {
    CancelWakeScope scope(&Event::WakeAll, this);
    std::unique_lock<std::mutex> lock(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Cancellation wins over a signal, so that a cancelled worker never
        // consumes an auto event meant for someone else.
        if (scope.Cancelled())
            return WaitResult::Cancelled;
        if (set_) {
            if (mode_ == EventReset::Auto)
                set_ = false;
            return WaitResult::Signaled;
        }
        if (timeoutMs == 0)
            return WaitResult::Timeout;
        if (timeoutMs == kInfinite) {
            cv_.wait(lock);
        } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            timeoutMs = 0;  // one last look at the state, then time out
        }
    }
}

// ---------------------------------------------------------- named objects

namespace {

// Keeps names usable as one path component.
std::string SafeComponent(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '{' || c == '}' || c == '-' || c == '_' || c == '.';
        out.push_back(ok ? c : '_');
    }
    if (out.empty() || out[0] == '.')
        out.insert(out.begin(), '_');
    return out;
}

bool OwnedByUs(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_uid == ::getuid();
}

// The file of a named object of one kind ("lock", "slot"): in the runtime
// folder when there is one, else in /tmp with the user id in its name.
std::string NamedObjectPath(std::string_view kind, std::string_view name) {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    const std::string prefix = "plat-" + std::string(kind) + "-";
    if (runtimeDir && runtimeDir[0] == '/' && ::stat(runtimeDir, &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(runtimeDir) + "/" + prefix + SafeComponent(name);
    return "/tmp/" + prefix + std::to_string(::getuid()) + "-" + SafeComponent(name);
}

}  // namespace

std::string NamedLock::PathFor(std::string_view name) { return NamedObjectPath("lock", name); }

NamedLock::NamedLock(std::string name) : name_(std::move(name)) {}

NamedLock::~NamedLock() { Unlock(); }

LockResult NamedLock::TryLock() {
    if (fd_ >= 0)
        return LockResult::Acquired;
    // Read-only is enough for flock and works on a file we cannot write.
    const int fd = ::open(PathFor(name_).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return LockResult::Error;
    if (!OwnedByUs(fd)) {
        ::close(fd);
        return LockResult::Error;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? LockResult::Busy : LockResult::Error;
    }
    fd_ = fd;
    return LockResult::Acquired;
}

void NamedLock::Unlock() {
    if (fd_ < 0)
        return;
    // The file stays: removing it would let two processes lock different files.
    ::close(fd_);
    fd_ = -1;
}

std::string SharedSlot::PathFor(std::string_view name) { return NamedObjectPath("slot", name); }

std::unique_ptr<SharedSlot> SharedSlot::Open(std::string_view name) {
    const int fd = ::open(PathFor(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode) ||
        (st.st_size < static_cast<off_t>(sizeof(uint32_t)) && ::ftruncate(fd, sizeof(uint32_t)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    void* mem = ::mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mem == MAP_FAILED)
        return nullptr;
    return std::unique_ptr<SharedSlot>(new SharedSlot(mem));
}

void SharedSlot::Remove(std::string_view name) { ::unlink(PathFor(name).c_str()); }

SharedSlot::~SharedSlot() { ::munmap(mem_, sizeof(uint32_t)); }

uint32_t SharedSlot::Read() const { return __atomic_load_n(static_cast<uint32_t*>(mem_), __ATOMIC_ACQUIRE); }

void SharedSlot::Write(uint32_t value) { __atomic_store_n(static_cast<uint32_t*>(mem_), value, __ATOMIC_RELEASE); }

// ------------------------------------------------------------ time, sleep

uint64_t GetTickCount64() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

namespace {
struct SleepWake {
    std::mutex lock;
    std::condition_variable cv;
    static void Wake(void* self) {
        auto* s = static_cast<SleepWake*>(self);
        std::lock_guard<std::mutex> guard(s->lock);
        s->cv.notify_all();
    }
};
}  // namespace

bool Sleep(uint32_t ms) {
    if (!CurrentWorker()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }
    SleepWake wake;
    CancelWakeScope scope(&SleepWake::Wake, &wake);
    std::unique_lock<std::mutex> lock(wake.lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!scope.Cancelled()) {
        if (wake.cv.wait_until(lock, deadline) == std::cv_status::timeout)
            return !scope.Cancelled();
    }
    return false;
}

// ------------------------------------------------------ program-files folder

namespace {
bool MakeDirs(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash)))
        return false;
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}
}  // namespace

std::string GetProgramFilesFolder() {
    std::string folder;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && dataHome[0] == '/')
        folder = dataHome;
    else if (home && home[0] == '/')
        folder = std::string(home) + "/.local/share";
    else
        return {};
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return MakeDirs(folder) ? folder : std::string();
}

}  // namespace plat
