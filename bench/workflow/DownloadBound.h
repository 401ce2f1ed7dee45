// The bound of the download's own steps: how fast a package can come in when
// it is taken exactly the way the download job takes it, with nothing of the
// program around those steps.
//
// A worker thread fetches the package with one plain HTTP/1.1 GET on loopback
// and takes the body in 4096-byte pieces out of a receive buffer (a piece
// never straddles two receives, as a read of "what has arrived, up to one
// piece" does not). Each piece is copied into a block of the buffer's size
// that goes to the file in one write when full. After every piece the worker hands the
// count received to a partner thread, which works out the percentage, and
// waits for its answer: one synchronous hand-off per piece, the step the
// program makes with its notice to the UI thread.
//
// The bound is meant to be as fast as those steps can be on this machine,
// since a slow bound flatters the program: one copy per byte (the piece is a
// view into the receive buffer) and the cheapest hand-off found here. Each
// hand-off is tried with a receive buffer and blocks of the program's 64 KiB
// and of four times that (fewer system calls, but a working set that leaves
// the processor's cache; which one wins depends on the machine), and the
// run takes the fastest. The steps without any hand-off are measured too,
// with both sizes, to show what the hand-offs alone cost.
#pragma once

#include <cstdint>
#include <string>

namespace bound {

enum class HandOff {
    None,           // no partner: the steps alone
    SpinThenYield,  // both sides watch one word: a few pauses, then sched_yield between looks
    SpinThenSleep,  // a few pauses, then a futex wait on the word; woken only when asleep
};

const char* NameOf(HandOff handOff);

struct Run {
    bool ok = false;
    size_t buffer = 0;   // the receive buffer and the blocks, in bytes
    double seconds = 0;  // from the connect to the last piece's answer
    uint64_t bytes = 0;
    std::string error;
};

// Fetches `url` ("http://127.0.0.1:PORT/PATH") with the download's steps and
// a receive buffer and blocks of `buffer` bytes, writing the body to `file`
// (truncated first; removed at the end unless `keep`).
Run DownloadSteps(const std::string& url, HandOff handOff, size_t buffer, const std::string& file, bool keep = false);

// The buffer sizes a bound tries: the program's, and four times that.
constexpr size_t kBuffers[] = {64 * 1024, 256 * 1024};

// The bound of one run: every hand-off is tried with every buffer size, and
// the fastest whole run is the bound. `handOff` and `buffer` name what gave
// it. With `keep`, `file` is left holding the package afterwards, as the
// download leaves it for the upload.
struct Bound {
    bool ok = false;
    double seconds = 0;
    HandOff handOff = HandOff::SpinThenYield;
    size_t buffer = 0;
    double stepsAlone = 0;  // HandOff::None, the faster buffer size
    std::string error;
};
Bound MeasureBound(const std::string& url, const std::string& file, bool keep = false);

// The hand-off alone: `count` synchronous hand-offs to a partner with no
// download around them, the fastest of every hand-off; seconds per hand-off.
// What a notice through the program costs is set against this.
double HandOffSeconds(int count);

}  // namespace bound
