#include "device/DeviceEvents.h"

#include <libimobiledevice/libimobiledevice.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/core/Thread.h"

namespace {

// The one subscription and what waits on it. Process-wide and never
// destroyed: the library's thread calls back until the process ends.
struct DeviceEventHub {
    std::mutex lock;  // count; never held while calling into the library
    std::condition_variable changed;
    uint64_t count = 0;
    std::mutex subscribeLock;
    std::atomic<bool> subscribed{false};
};

DeviceEventHub& Hub() {
    static DeviceEventHub* hub = new DeviceEventHub;
    return *hub;
}

// Runs on the library's event thread: count the event and wake the waiters.
void OnDeviceEvent(const idevice_event_t* /*event*/, void* /*context*/) {
    DeviceEventHub& hub = Hub();
    {
        std::lock_guard<std::mutex> guard(hub.lock);
        ++hub.count;
    }
    hub.changed.notify_all();
}

// Called on the cancelling thread while the waiter is blocked.
void WakeWaiters(void* /*context*/) {
    DeviceEventHub& hub = Hub();
    std::lock_guard<std::mutex> guard(hub.lock);
    hub.changed.notify_all();
}

}  // namespace

void SubscribeDeviceEvents() {
    DeviceEventHub& hub = Hub();
    if (hub.subscribed.load(std::memory_order_acquire)) return;
    // Not under hub.lock: the library calls back holding its own lock, and
    // may call back from inside the subscription.
    std::lock_guard<std::mutex> guard(hub.subscribeLock);
    if (hub.subscribed.load(std::memory_order_acquire)) return;
    // libusbmuxd sets up its process-wide request state on the first
    // request, without a lock; make that request here, before its event
    // thread exists, so the two never set it up at once.
    char** list = nullptr;
    int count = 0;
    if (idevice_get_device_list(&list, &count) == IDEVICE_E_SUCCESS && list != nullptr)
        idevice_device_list_free(list);
    hub.subscribed.store(idevice_event_subscribe(&OnDeviceEvent, nullptr) == IDEVICE_E_SUCCESS,
                         std::memory_order_release);
}

uint64_t DeviceEventCount() {
    SubscribeDeviceEvents();
    DeviceEventHub& hub = Hub();
    std::lock_guard<std::mutex> guard(hub.lock);
    return hub.count;
}

DeviceWait WaitForDeviceEvent(uint64_t& seen, uint32_t fallbackMs) {
    SubscribeDeviceEvents();
    DeviceEventHub& hub = Hub();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fallbackMs);
    plat::CancelWakeScope scope(&WakeWaiters, nullptr);
    std::unique_lock<std::mutex> guard(hub.lock);
    for (;;) {
        if (scope.Cancelled()) {
            seen = hub.count;
            return DeviceWait::Cancelled;
        }
        if (hub.count != seen) {
            seen = hub.count;
            return DeviceWait::Event;
        }
        if (hub.changed.wait_until(guard, deadline) == std::cv_status::timeout && hub.count == seen &&
            !scope.Cancelled()) {
            return DeviceWait::Timeout;
        }
    }
}
