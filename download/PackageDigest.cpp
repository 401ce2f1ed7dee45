#include "download/PackageDigest.h"

#include <algorithm>
#include <cctype>
#include <new>

#include <openssl/evp.h>

namespace download {

// One SHA-256 computation through OpenSSL's EVP interface.
class Sha256 {
public:
    Sha256() : context(EVP_MD_CTX_new()) {
        if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context);
            throw std::bad_alloc();
        }
    }
    ~Sha256() { EVP_MD_CTX_free(context); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, std::size_t size) { EVP_DigestUpdate(context, data, size); }

    std::string hex() {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context, value, &length) != 1) return std::string();
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += digits[value[i] >> 4];
            text += digits[value[i] & 0x0f];
        }
        return text;
    }

private:
    EVP_MD_CTX* context;
};

namespace {

// Bytes hashed at a time: few hand-overs, little memory.
constexpr std::size_t kBlock = 1 << 20;

}  // namespace

PackageDigest::PackageDigest(const std::string& pinned) : pinned_(pinned) {
    std::transform(pinned_.begin(), pinned_.end(), pinned_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (pinned_.empty()) return;
    hash_ = std::make_unique<Sha256>();
    filling_.reserve(kBlock);
    handed_.reserve(kBlock);
    hasher_ = std::thread(&PackageDigest::hashBlocks, this);
}

PackageDigest::~PackageDigest() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    if (hasher_.joinable()) hasher_.join();
}

void PackageDigest::add(const char* data, std::size_t size) {
    if (!hash_) return;
    while (size > 0) {
        const std::size_t n = std::min(size, kBlock - filling_.size());
        filling_.insert(filling_.end(), data, data + n);
        data += n;
        size -= n;
        if (filling_.size() == kBlock) handOver();
    }
}

bool PackageDigest::matches() {
    if (!hash_) return true;
    handOver();
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !busy_; });
        stop_ = true;
    }
    changed_.notify_all();
    hasher_.join();
    const bool same = hash_->hex() == pinned_;
    hash_.reset();
    return same;
}

void PackageDigest::handOver() {
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !busy_; });
        handed_.swap(filling_);
        busy_ = true;
    }
    changed_.notify_all();
    filling_.clear();
}

void PackageDigest::hashBlocks() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            changed_.wait(guard, [this] { return busy_ || stop_; });
            if (!busy_) return;  // stopped
        }
        hash_->add(handed_.data(), handed_.size());  // the adding side leaves it alone while busy
        {
            std::lock_guard<std::mutex> guard(lock_);
            busy_ = false;
        }
        changed_.notify_all();
    }
}

std::string sha256Hex(const char* data, std::size_t size) {
    Sha256 hash;
    hash.add(data, size);
    return hash.hex();
}

}  // namespace download
