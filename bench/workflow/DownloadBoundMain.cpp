// The bound of the download's own steps (DownloadBound.h) against a package
// server that is already running, for scripts/bench's rows through the
// window.
//
//   download_bound URL FOLDER [KEEP]
//
// URL is "http://127.0.0.1:PORT/PATH"; the body goes to a file in FOLDER,
// removed at the end, or to the file KEEP, which is left holding the package
// (for the bare upload that follows it in the end-to-end bound). Prints
// "bound S handoff NAME buffer K alone S" (seconds: the fastest run with a
// hand-off per piece, which hand-off and buffer size in KiB gave it, and the
// same steps without hand-offs); exit status 0 when every run got the whole
// package. Run by scripts/bench; never part of the test command.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/workflow/DownloadBound.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: download_bound URL FOLDER [KEEP]\n");
        return 2;
    }
    const bool keep = argc == 4;
    const std::string file = keep ? argv[3] : std::string(argv[2]) + "/bound-" + std::to_string(getpid()) + ".part";
    const bound::Bound b = bound::MeasureBound(argv[1], file, keep);
    if (!b.ok) {
        std::fprintf(stderr, "download_bound: %s\n", b.error.c_str());
        return 1;
    }
    std::printf("bound %.3f handoff %s buffer %zu alone %.3f\n", b.seconds, bound::NameOf(b.handOff), b.buffer / 1024,
                b.stepsAlone);
    return 0;
}
