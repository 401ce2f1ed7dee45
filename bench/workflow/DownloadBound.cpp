/*
 * Measures how fast a loopback HTTP body can be taken in 4096-byte pieces and block-written to a
 * file, optionally with one synchronous hand-off per piece to a second thread. DownloadSteps
 * parses the address, sends one GET and reads the head, then passes each piece's count through
 * Partner::HandOver. HandOver publishes a sequence number on one Word and waits for the partner
 * thread to echo it on another. The partner thread runs until Partner's destructor publishes
 * kStop. MeasureBound and HandOffSeconds repeat these runs and keep the fastest time.
 */
#include "bench/workflow/DownloadBound.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>
#include <vector>

namespace bound {

namespace {

constexpr size_t kPiece = 4096;
// How many acquire loads, each followed by a pause, Await makes before it yields or sleeps; a
// partner that answers within this window costs no system call.
constexpr int kSpins = 64;

using Clock = std::chrono::steady_clock;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// One word the two threads hand a sequence number through. Values move in
// steps of 2; the low bit says that a waiter sleeps on the word (SpinThenSleep
// only), so a store wakes the kernel only when somebody sleeps.
class Word {
public:
    void Publish(uint32_t value) {
        // The exchange stores the new value and reads whether the previous one carried the sleep
        // bit in one step; the new value is even, so it also clears that bit.
        if (value_.exchange(value, std::memory_order_acq_rel) & 1u)
            ::syscall(SYS_futex, &value_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // Waits until the value is no longer `old`; returns it.
    uint32_t Await(uint32_t old, HandOff how) {
        for (int i = 0; i < kSpins; ++i) {
            const uint32_t v = value_.load(std::memory_order_acquire);
            if (v != old) return v & ~1u;
            Pause();
        }
        for (;;) {
            uint32_t v = value_.load(std::memory_order_acquire);
            // The mask matters here: after this waiter set the bit, old|1 still means nothing new
            // was published.
            if ((v & ~1u) != old) return v & ~1u;
            if (how == HandOff::SpinThenYield) {
                ::sched_yield();
                continue;
            }
            // Sets the sleep bit first and rereads if the word changed in between; the futex call
            // returns at once when the word no longer equals old|1, so a publish landing after the
            // exchange still ends the wait.
            if (v == old && !value_.compare_exchange_weak(v, old | 1u, std::memory_order_acq_rel)) continue;
            ::syscall(SYS_futex, &value_, FUTEX_WAIT_PRIVATE, old | 1u, nullptr, nullptr, 0);
        }
    }

private:
    std::atomic<uint32_t> value_{0};
};
// The futex call reads the atomic's address as a plain 32-bit word, which holds only when the
// atomic adds no lock or padding.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Even like every sequence number, so publishing it never sets the sleep bit; Answer returns on it
// instead of answering.
constexpr uint32_t kStop = 0xFFFFFFFEu;

// The partner: answers each piece's count with the percentage.
class Partner {
public:
    Partner(HandOff how, uint64_t size) : how_(how), size_(size) {
        if (how_ != HandOff::None) thread_ = std::thread([this] { Answer(); });
    }
    ~Partner() {
        if (!thread_.joinable()) return;
        asked_.Publish(kStop);
        thread_.join();
    }
    // One synchronous hand-off.
    void HandOver(uint64_t received) {
        if (how_ == HandOff::None) {
            // For example, 1,048,576 of 4,194,304 bytes gives 25; a size of 0 gives 0 rather than
            // dividing by zero.
            percent_ = static_cast<int>(size_ == 0 ? 0 : received * 100 / size_);
            return;
        }
        // Written before the publishing exchange, whose release order makes it visible after the
        // partner's acquiring load of asked_; percent_ travels back the same way through
        // answered_.
        received_ = received;
        seq_ += 2;
        asked_.Publish(seq_);
        uint32_t seen = seq_ - 2;
        // Loops because Await returns on any change; it ends only when the partner echoes this
        // hand-off's number.
        while ((seen = answered_.Await(seen, how_)) != seq_) {
        }
    }
    int Percent() const { return percent_; }

private:
    void Answer() {
        uint32_t seen = 0;
        for (;;) {
            seen = asked_.Await(seen, how_);
            if (seen == kStop) return;
            percent_ = static_cast<int>(size_ == 0 ? 0 : received_ * 100 / size_);
            answered_.Publish(seen);
        }
    }

    const HandOff how_;
    const uint64_t size_;
    uint64_t received_ = 0;  // the worker's, read by the partner between the two words
    int percent_ = 0;
    uint32_t seq_ = 0;
    Word asked_, answered_;
    std::thread thread_;
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool ParseUrl(const std::string& url, uint16_t& port, std::string& path) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    const size_t slash = url.find('/', prefix.size());
    if (slash == std::string::npos) return false;
    // The port is the text between the prefix and the next slash; std::stoul throws when that text
    // starts with no digits, and the cast reduces larger values modulo 65536.
    port = static_cast<uint16_t>(std::stoul(url.substr(prefix.size(), slash - prefix.size())));
    path = url.substr(slash);
    return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

const char* NameOf(HandOff handOff) {
    switch (handOff) {
        case HandOff::None: return "none";
        case HandOff::SpinThenYield: return "spin, then sched_yield";
        case HandOff::SpinThenSleep: return "spin, then futex";
    }
    return "?";
}

Run DownloadSteps(const std::string& url, HandOff handOff, size_t buffer, const std::string& file, bool keep) {
    Run run;
    run.buffer = buffer;
    uint16_t port = 0;
    std::string path;
    if (!ParseUrl(url, port, path)) {
        run.error = "not a loopback http address: " + url;
        return run;
    }
    std::vector<char> receive(buffer), block;
    block.reserve(buffer);
    const Clock::time_point start = Clock::now();

    Fd out, sock;
    out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (out.fd < 0 || sock.fd < 0 ||
        ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        run.error = std::string("connect or open: ") + std::strerror(errno);
        return run;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (!WriteAll(sock.fd, request.data(), request.size())) {
        run.error = "the request could not be sent";
        return run;
    }

    // The head, and whatever of the body came with it.
    size_t filled = 0, headEnd = 0;
    for (;;) {
        // If the head fills the whole buffer without its blank line, recv is asked for zero bytes,
        // returns 0, and the run ends with this error.
        const ssize_t n = ::recv(sock.fd, receive.data() + filled, buffer - filled, 0);
        if (n <= 0) {
            run.error = "the connection ended before the answer's head";
            return run;
        }
        filled += static_cast<size_t>(n);
        const std::string_view seen(receive.data(), filled);
        const size_t end = seen.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            headEnd = end + 4;
            break;
        }
    }
    const std::string head(receive.data(), headEnd);
    uint64_t size = 0;
    // Visits each line start after a CRLF; at + 17 skips the CRLF and the 15-byte name, strtoull
    // skips the spaces, and the last Content-Length line wins.
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size(); at = head.find("\r\n", at + 2)) {
        if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0)
            size = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 || size == 0) {
        run.error = "no 200 answer with a length: " + head.substr(0, head.find("\r\n"));
        return run;
    }

    Partner partner(handOff, size);
    uint64_t received = 0;
    size_t begin = headEnd;
    while (received < size) {
        if (begin == filled) {
            const ssize_t n = ::recv(sock.fd, receive.data(), buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            begin = 0;
            filled = static_cast<size_t>(n);
        }
        // A piece never spans two receives: a 65,536-byte receive holding a 200-byte head yields
        // fifteen 4096-byte pieces and one of 3,896 before the next recv.
        const size_t piece = std::min(kPiece, filled - begin);
        block.insert(block.end(), receive.data() + begin, receive.data() + begin + piece);
        begin += piece;
        received += piece;
        if (block.size() >= buffer) {
            if (!WriteAll(out.fd, block.data(), block.size())) break;
            block.clear();
        }
        partner.HandOver(received);
    }
    // Taken before the last partial block is written and the file unlinked, so neither counts.
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.bytes = received;
    const bool written = WriteAll(out.fd, block.data(), block.size());
    if (!keep) ::unlink(file.c_str());
    // A percentage of 100 shows that the partner answered the final count.
    run.ok = received == size && written && (handOff == HandOff::None || partner.Percent() == 100);
    if (!run.ok) run.error = "received " + std::to_string(received) + " of " + std::to_string(size) + " bytes";
    return run;
}

Bound MeasureBound(const std::string& url, const std::string& file, bool keep) {
    Bound bound;
    for (size_t buffer : kBuffers) {
        // keep stays false, so each of these files is removed; only the hand-off runs below can
        // leave the file in place.
        const Run alone = DownloadSteps(url, HandOff::None, buffer, file);
        if (!alone.ok) {
            bound.error = alone.error;
            return bound;
        }
        if (bound.stepsAlone == 0 || alone.seconds < bound.stepsAlone) bound.stepsAlone = alone.seconds;
    }
    for (size_t buffer : kBuffers) {
        for (HandOff how : {HandOff::SpinThenYield, HandOff::SpinThenSleep}) {
            // Every run truncates the same file, so with keep it ends holding the last run's body.
            const Run run = DownloadSteps(url, how, buffer, file, keep);
            if (!run.ok) {
                bound.error = run.error;
                return bound;
            }
            if (!bound.ok || run.seconds < bound.seconds) {
                bound.ok = true;
                bound.seconds = run.seconds;
                bound.handOff = how;
                bound.buffer = buffer;
            }
        }
    }
    return bound;
}

double HandOffSeconds(int count) {
    double best = 0;
    for (HandOff how : {HandOff::SpinThenYield, HandOff::SpinThenSleep}) {
        const Clock::time_point start = Clock::now();
        {
            // Built inside the timed span, so thread start and join are spread over the
            // per-hand-off time: 1,000 hand-offs in 5 ms give 5 µs each.
            Partner partner(how, static_cast<uint64_t>(count));
            for (int i = 1; i <= count; ++i) partner.HandOver(static_cast<uint64_t>(i));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / count;
        if (best == 0 || seconds < best) best = seconds;
    }
    return best;
}

}  // namespace bound
