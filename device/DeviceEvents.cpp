#include "device/DeviceEvents.h"

#include <libimobiledevice/libimobiledevice.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/core/Thread.h"

namespace {

// The one subscription and what waits on it. Process-wide and never
// destroyed: the library's thread calls back until the process ends.
struct DeviceEventHub {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t count = 0;
    bool subscribed = false;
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
    std::lock_guard<std::mutex> guard(hub.lock);
    if (hub.subscribed) return;
    // The library calls back on its own thread, which only takes hub.lock
    // for an instant; it never calls back from inside this call.
    hub.subscribed = idevice_event_subscribe(&OnDeviceEvent, nullptr) == IDEVICE_E_SUCCESS;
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
