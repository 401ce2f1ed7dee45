#include "device/UploadCopier.h"

#include <algorithm>
#include <system_error>

#include "platform/core/Thread.h"

bool UploadCopier::Start() {
    try {
        thread_ = std::thread([this] { Copy(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

UploadCopier::~UploadCopier() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

void UploadCopier::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    room_.notify_all();
}

UploadCopier::Step UploadCopier::Next(uint32_t& sent) {
    for (;;) {
        if (plat::CurrentWorkerCancelled()) {
            Stop();
            return Step::Cancelled;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (queued_ > 0) {
                sent = counts_[first_];
                first_ = (first_ + 1) % kCopyAhead;
                --queued_;
                room_.notify_one();
                return Step::Written;
            }
            if (ended_) return failed_ ? Step::Failed : Step::Done;
        }
        written_.Wait();
    }
}

void UploadCopier::Copy() {
    uint32_t sent = 0;
    bool failed = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            room_.wait(guard, [this] { return stop_ || queued_ < kCopyAhead; });
            if (stop_) break;
        }
        // Local read errors end the copy like the end of the file.
        const size_t got = std::fread(buffer_, 1, sizeof buffer_, file_);
        if (got == 0) break;
        if (!WriteChunk(buffer_, got)) {
            failed = true;
            break;
        }
        sent += static_cast<uint32_t>(got);
        bool wake;
        {
            std::lock_guard<std::mutex> guard(lock_);
            counts_[(first_ + queued_) % kCopyAhead] = sent;
            wake = ++queued_ >= kCountsPerWake;
        }
        if (wake) written_.Set();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
        failed_ = failed;
    }
    written_.Set();
}

// Writes one chunk, repeating with the unwritten rest until all of it is
// written; false (with the messages) when a write fails.
bool UploadCopier::WriteChunk(const char* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        uint32_t now = 0;
        const afc_error_t err =
            afc_file_write(afc_, remoteFile_, data + written, static_cast<uint32_t>(size - written), &now);
        // A refused write stored nothing, whatever count it reports; a write
        // that makes no progress would never end.
        if (err != AFC_E_SUCCESS || now == 0) {
            std::fputs("AFC Write error!\n", stderr);
            break;
        }
        written += std::min<size_t>(now, size - written);
    }
    if (written < size) {
        std::fprintf(stderr, "Error: wrote only %d of %zu\n", static_cast<int>(written), size);
        return false;
    }
    return true;
}
