// The package's SHA-256, computed over the bytes as they are written and
// compared with the digest the program was built with.
//
// A distributor who pins the digest (KESTRO_PACKAGE_SHA256) makes the
// program install exactly that package: a server, a mirror or anyone on the
// way that hands out other bytes fails the download.  With no digest pinned
// nothing is computed and every package passes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "download/BuiltinSettings.h"

namespace download {

class Sha256;

class PackageDigest {
public:
    // `pinned`: 64 hex digits (either case), or empty for no check.
    explicit PackageDigest(const std::string& pinned = builtin::PackageSha256);
    ~PackageDigest();

    PackageDigest(const PackageDigest&) = delete;
    PackageDigest& operator=(const PackageDigest&) = delete;

    // Adds the next bytes of the package; nothing when no digest is pinned.
    void add(const char* data, std::size_t size);

    // After the last bytes: true when no digest is pinned or the bytes added
    // have the pinned digest.  Ends the computation.
    bool matches();

private:
    std::string pinned_;  // lower case
    std::unique_ptr<Sha256> hash_;
};

// The SHA-256 of `size` bytes as 64 lower-case hex digits.
std::string sha256Hex(const char* data, std::size_t size);

}  // namespace download
