// Each thread's message queue: created on the thread's first use, torn down
// when the thread ends (its windows vanish, waiting senders get 0), and what
// it holds right now (GetQueueStatus).
#include "platform/core/MessageCore.h"
#include "platform/core/Kernel.h"

#include <sys/syscall.h>

namespace plat {

using namespace core;

namespace {

thread_local uint32_t tTid = 0;

struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue)
            return;
        DropThreadWindows(queue.get());
        std::deque<SendRecord*> pending;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            queue->dead = true;
            pending.swap(queue->sent);
            for (SendRecord* r : pending)
                r->state.fetch_or(kRunning, std::memory_order_relaxed);
            queue->posted.clear();
            queue->timers.clear();
            queue->paints.clear();
            queue->pump = nullptr;
        }
        for (SendRecord* r : pending)
            CompleteSend(r, 0);
    }
};

thread_local QueueHolder tQueue;

}  // namespace

namespace core {

uint32_t Tid() {
    if (tTid == 0)
        tTid = static_cast<uint32_t>(::syscall(SYS_gettid));
    return tTid;
}

const std::shared_ptr<ThreadQueue>& CurrentQueue() {
    if (!tQueue.queue) {
        tQueue.queue = std::make_shared<ThreadQueue>();
        tQueue.queue->tid = Tid();
    }
    return tQueue.queue;
}

}  // namespace core

uint32_t GetCurrentThreadId() { return Tid(); }

QueueStatus GetQueueStatus() {
    ThreadQueue* q = CurrentQueue().get();
    QueueStatus status;
    std::lock_guard<std::mutex> guard(q->lock);
    status.sent = q->sent.size();
    status.posted = q->posted.size();
    status.quit = q->quit;
    status.paints = q->paints.size();
    const uint64_t now = GetTickCount64();
    for (auto& t : q->timers)
        status.timersDue += t.due <= now ? 1 : 0;
    return status;
}

}  // namespace plat
