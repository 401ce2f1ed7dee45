// Runs one service on one end of a socket pair and feeds it a fuzzer's bytes
// as a client would, draining its replies, until the service ends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

namespace devicesim::fuzz {

inline void serveBytes(const uint8_t* data, size_t size, const std::function<void(int)>& serve)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    std::thread server([&] {
        serve(sv[1]);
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

} // namespace devicesim::fuzz
