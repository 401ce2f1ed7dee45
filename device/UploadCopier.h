// The upload's copy loop, on a thread of its own.
//
// An UploadCopier reads a local file in 8192-byte chunks into its one buffer
// and writes each chunk to an open remote file with afc_file_write, waiting
// for the device's answer before the next chunk. The thread that started it
// takes the byte counts of the written chunks in order, one per chunk, and
// raises its progress events meanwhile: a subscriber that blocks (a notice
// waiting for the UI thread) holds back the reports, not the device. The
// copier runs at most kCopyAhead chunks ahead of the counts taken, and wakes
// a waiting taker once kCountsPerWake counts wait (or the copy has ended):
// woken for every chunk, the taker would take the processor from the copier
// between most device turns, and the upload would pay for it.
//
// Rules:
//   - Next() is called by the thread that made the copier only.
//   - A write that fails prints "AFC Write error!" and "Error: wrote only %d
//     of %zu" and ends the copy; the counts of the chunks written before it
//     are still handed out, then Next() reports the failure.
//   - A cancelled calling worker (plat::Worker) ends the copy: Next() stops
//     the copier after its current chunk and reports Cancelled.
//   - Destroying the copier stops it after its current chunk and joins it;
//     the files are left open for the caller to close.
#pragma once

#include <libimobiledevice/afc.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/core/Kernel.h"

class UploadCopier {
public:
    static constexpr size_t kChunk = 8192;
    static constexpr size_t kCopyAhead = 32;
    static constexpr size_t kCountsPerWake = 8;

    enum class Step { Written, Done, Failed, Cancelled };

    UploadCopier(afc_client_t afc, FILE* file, uint64_t remoteFile)
        : afc_(afc), file_(file), remoteFile_(remoteFile) {}
    ~UploadCopier();
    UploadCopier(const UploadCopier&) = delete;
    UploadCopier& operator=(const UploadCopier&) = delete;

    // Starts the copy; false when no thread can be made for it.
    bool Start();

    // Waits for the next written chunk: Written with the bytes written so far
    // in `sent`; Done once the whole file has been written and every count
    // taken; Failed after a refused write (once the counts before it have
    // been taken); Cancelled when the calling worker was cancelled.
    Step Next(uint32_t& sent);

private:
    void Copy();
    bool WriteChunk(const char* data, size_t size);
    void Stop();

    afc_client_t afc_;
    FILE* file_;
    uint64_t remoteFile_;
    char buffer_[kChunk];  // the one buffer of the copy

    std::mutex lock_;                // guards the fields below
    std::condition_variable room_;   // a count was taken, or the copy must stop
    plat::Event written_{plat::EventReset::Auto};  // a count was queued, or the copy ended
    uint32_t counts_[kCopyAhead] = {};  // ring of counts not yet taken
    size_t first_ = 0;
    size_t queued_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    bool stop_ = false;
    std::thread thread_;
};
