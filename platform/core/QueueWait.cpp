// How a thread waits for its queue: it watches for a moment (spinning, then
// yielding), then sleeps in poll on its wake-up descriptor and, in a fetch,
// its event source; and that event source hook.
#include "platform/core/MessageCore.h"

#include <poll.h>
#include <sched.h>

#include <chrono>

namespace plat {

using namespace core;

namespace {

// How long a thread that has run out of work keeps watching its queue
// before it sleeps. A synchronous send answered within this time costs
// neither side a sleep and a wake-up, so a worker sending notice after
// notice runs at the pace of the handlers; an idle thread pays it once per
// wake-up. The watch first spins briefly, then yields the processor between
// looks: on a busy machine the thread it waits for may need this very
// processor, and spinning would only keep it out. Watches that find nothing
// several times in a row make the thread's next few waits sleep at once:
// when the answers do not come quickly (an idle program, or a machine so
// loaded that the other thread does not get a processor) the watch is
// mostly skipped. A single miss does not: a worker that sends notice after
// notice now and then takes longer for one step (a larger write, a receive
// that waits), and sleeping through the quick ones after it would make each
// of them pay a wake-up.
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(50);
constexpr int kSpinsBeforeYielding = 64;
constexpr int kMissesBeforeSkipping = 4;
constexpr int kWatchesSkippedAfterMisses = 16;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

namespace core {

bool WatchBeforeSleep(ThreadQueue* q, uint32_t seen, const std::atomic<int>* sendState) {
    auto arrived = [&] {
        return q->arrivals.load(std::memory_order_acquire) != seen ||
               (sendState && PhaseOf(*sendState) == kDone);
    };
    if (q->watchesToSkip > 0) {
        --q->watchesToSkip;
        return arrived();
    }
    auto hit = [q] {
        q->missesInARow = 0;
        return true;
    };
    for (int i = 0; i < kSpinsBeforeYielding; ++i) {
        if (arrived())
            return hit();
        CpuRelax();
    }
    const auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
    while (std::chrono::steady_clock::now() < until) {
        if (arrived())
            return hit();
        ::sched_yield();
    }
    if (arrived())
        return hit();
    if (++q->missesInARow >= kMissesBeforeSkipping) {
        q->missesInARow = 0;
        q->watchesToSkip = kWatchesSkippedAfterMisses;
    }
    return false;
}

void Block(ThreadQueue* q, int timeoutMs, bool withSource) {
    pollfd fds[2];
    nfds_t n = 0;
    if (q->wakeFd >= 0)
        fds[n++] = pollfd{q->wakeFd, POLLIN, 0};
    if (withSource && q->sourceFd >= 0)
        fds[n++] = pollfd{q->sourceFd, POLLIN, 0};
    if (q->wakeFd < 0 && (timeoutMs < 0 || timeoutMs > 1))
        timeoutMs = 1;  // no wake descriptor: fall back to polling
    ::poll(fds, n, timeoutMs);
    {
        std::lock_guard<std::mutex> guard(q->lock);
        q->sleeping = false;
    }
    if (q->wakeFd >= 0 && (fds[0].revents & POLLIN))
        q->Drain();
}

}  // namespace core

void SetThreadEventSource(int fd, std::function<void()> pump) {
    ThreadQueue* q = CurrentQueue().get();
    if (fd < 0 || !pump) {
        q->sourceFd = -1;
        q->pump = nullptr;
    } else {
        q->sourceFd = fd;
        q->pump = std::move(pump);
    }
}

void WakeThreadOf(WindowHandle hwnd) {
    auto rec = Lookup(H(hwnd));
    if (rec)
        rec->owner->Wake();
}

}  // namespace plat
