// The package's SHA-256, computed over the bytes as they are written and
// compared with the digest the program was built with.
//
// A distributor who pins the digest (KESTRO_PACKAGE_SHA256) makes the
// program install exactly that package: a server, a mirror or anyone on the
// way that hands out other bytes fails the download.  With no digest pinned
// nothing is computed and every package passes.
//
// The hashing runs on a thread of its own, a block of bytes at a time, beside
// the download: where a core is free it costs the download no time.  The
// download waits only when the hashing falls a whole block behind.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/BuiltinSettings.h"

namespace download {

class Sha256;

class PackageDigest {
public:
    // `pinned`: 64 hex digits (either case), or empty for no check.
    explicit PackageDigest(const std::string& pinned = builtin::PackageSha256);
    // Stops the hashing: at most the block under way is finished.
    ~PackageDigest();

    PackageDigest(const PackageDigest&) = delete;
    PackageDigest& operator=(const PackageDigest&) = delete;

    // Adds the next bytes of the package; nothing when no digest is pinned.
    void add(const char* data, std::size_t size);

    // After the last bytes: true when no digest is pinned or the bytes added
    // have the pinned digest.  Waits for the hashing to end.
    bool matches();

private:
    // Hands the filled block to the hashing thread, once it is done with
    // the one before.
    void handOver();
    void hashBlocks();

    std::string pinned_;  // lower case
    std::unique_ptr<Sha256> hash_;
    std::vector<char> filling_;  // added, not yet handed over
    std::vector<char> handed_;   // being hashed while `busy_`
    std::mutex lock_;
    std::condition_variable changed_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread hasher_;
};

// The SHA-256 of `size` bytes as 64 lower-case hex digits.
std::string sha256Hex(const char* data, std::size_t size);

}  // namespace download
