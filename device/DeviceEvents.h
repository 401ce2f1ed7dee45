// Waiting for devices to come and go.
//
// The device library can report attach and detach as they happen
// (idevice_event_subscribe: a thread of the library holds one listening
// connection to the device service). The process holds exactly one such
// subscription, made on first use and kept until the process ends; nothing
// else in the program may subscribe, because the library keeps a single
// callback.
//
// Every event (attach, detach, paired) advances a process-wide count. A
// waiter takes the count it has seen, does its work (list the devices, check
// one), then waits for the count to move on:
//
//   uint64_t seen = DeviceEventCount();
//   for (;;) {
//       ... one pass over the devices ...
//       if (WaitForDeviceEvent(seen, 250) == DeviceWait::Cancelled) return;
//   }
//
// so an event that arrives during the pass ends the next wait at once and
// nothing is missed. The wait also ends after `fallbackMs`: the library can
// lose its listening connection (the device service restarts) and, with the
// service on a UNIX socket of its own, does not always come back, so the
// fallback period is the longest a missed event can go unnoticed.
//
// The wait is cancellable like every wait of a worker (platform/core/Thread.h):
// cancelling the calling worker ends it at once.
#pragma once

#include <cstdint>

enum class DeviceWait { Event, Timeout, Cancelled };

// Makes the process's subscription if there is none yet. Called by the
// functions below; harmless to call again.
void SubscribeDeviceEvents();

// How many device events the process has seen so far (subscribes first).
uint64_t DeviceEventCount();

// Waits until the count differs from `seen`, `fallbackMs` pass, or the calling
// worker is cancelled; `seen` receives the count at the end of the wait.
DeviceWait WaitForDeviceEvent(uint64_t& seen, uint32_t fallbackMs);
