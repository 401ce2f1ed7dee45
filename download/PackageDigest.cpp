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

PackageDigest::PackageDigest(const std::string& pinned) : pinned_(pinned) {
    std::transform(pinned_.begin(), pinned_.end(), pinned_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!pinned_.empty()) hash_ = std::make_unique<Sha256>();
}

PackageDigest::~PackageDigest() = default;

void PackageDigest::add(const char* data, std::size_t size) {
    if (hash_) hash_->add(data, size);
}

bool PackageDigest::matches() {
    if (!hash_) return true;
    const bool same = hash_->hex() == pinned_;
    hash_.reset();
    return same;
}

std::string sha256Hex(const char* data, std::size_t size) {
    Sha256 hash;
    hash.add(data, size);
    return hash.hex();
}

}  // namespace download
