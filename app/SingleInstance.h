// One running instance per user, and the window it publishes for the next.
//
// The first instance holds the instance lock for its whole life and, once
// its main dialog exists, publishes the dialog's X11 window id in the window
// slot. A later start finds the lock held, reads the slot and hands the id
// to the caller, which restores and raises that window and ends; it starts
// nothing else.
//
// Rules
//   - The lock is a NamedLock: the kernel drops it when its holder dies, so
//     a start after a crashed or killed first instance simply becomes the
//     first instance.
//   - The slot outlives its holders (POSIX shared memory), so a killed first
//     instance leaves its dead window id behind. Whoever takes the lock
//     therefore clears the slot at once: between taking the lock and
//     publishing, a later start reads zero and shows nothing, as it would
//     from a slot that never existed.
//   - Only the first instance removes the slot, when it releases the lock,
//     and it removes the slot before letting the lock go, so that the next
//     first instance never loses a slot it has just written.
//   - A later start that reads a stale id is harmless: raising a window that
//     no longer exists does nothing.
//   - A lock that cannot be taken for any other reason than another holder
//     (the lock file cannot be made or locked) counts as a running first
//     instance without a published window.
//
// All four operations run on the UI thread.
#pragma once

#include <cstdint>

namespace app {

// The Part's two names: the instance lock and the window slot.
inline constexpr char kInstanceLockName[] = "{06E97FFC-0758-436e-86FE-C31854CD556A}";
inline constexpr char kWindowSlotName[] = "{43E96525-6C4D-437b-9491-19366592CB3A}";

// True when this process is the first instance (it now holds the lock).
// False when another instance holds it: `window` gets the published window
// id (0 while none is published); on a lock error `window` is left as it was.
bool CheckSingleInstance(uint32_t& window);

// Writes the window id into the slot, opening the slot on first use and
// keeping it open until ReleaseSingleInstance. Does nothing when the slot
// cannot be opened.
void PublishMainWindow(uint32_t window);

// The id in the slot (opened, or created zeroed, and closed again); 0 when
// the slot cannot be opened.
uint32_t ReadPublishedWindow();

// First instance: removes the slot and releases the lock. Every instance:
// closes the slot if it had opened it.
void ReleaseSingleInstance();

}  // namespace app
