#pragma once
// Keys, certificates and TLS contexts of simulated devices (OpenSSL).

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace devicesim {

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct X509Deleter {
    void operator()(X509* c) const noexcept { X509_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Throws std::runtime_error naming `what` and OpenSSL's latest error.
[[noreturn]] void throwOpenSslError(const char* what);

// A fresh RSA key pair (e = 65537). Throws std::runtime_error.
PkeyPtr generateRsaKey(int bits);

// The identity of one simulated device: an RSA key pair, the public half as
// the PEM PKCS#1 text lockdownd hands out as DevicePublicKey, and a
// self-signed certificate over the same key for the TLS server side.
class DeviceIdentity {
public:
    // Throws std::runtime_error when OpenSSL fails.
    explicit DeviceIdentity(int bits = 2048);

    const std::string& publicKeyPem() const { return publicPem_; }
    EVP_PKEY* key() const { return key_.get(); }

    // A TLS server context for this device, speaking TLS 1.0 up to
    // `newestVersion` (TLS1_VERSION .. TLS1_3_VERSION, see
    // lockdownTlsVersion). TLS 1.0 only is allowed by OpenSSL 3 only at
    // security level 0. The host's certificate is asked for but not
    // required; one that is presented is checked against the root given to
    // expectHostRoot.
    SslCtxPtr makeServerContext(int newestVersion) const;

private:
    PkeyPtr key_;
    std::string publicPem_;
    std::unique_ptr<X509, void (*)(X509*)> cert_;
};

// The newest TLS version lockdownd of an iOS major version speaks: TLS 1.0
// below 10, TLS 1.2 from 10 to 12, TLS 1.3 from 13 on (README.md, "TLS").
int lockdownTlsVersion(int iosMajor);

// Names the RootCertificate of the host on the other end of `ssl` (one made
// from a context of makeServerContext), before the handshake. A certificate
// the host presents must be signed by that root's key; with no root, every
// presented certificate is refused. A host that presents none is accepted.
// `root` must outlive the handshake.
void expectHostRoot(SSL* ssl, X509* root);

// Parses one PEM certificate; null when the text holds none.
std::shared_ptr<X509> parseCertificatePem(std::string_view pem);

// Random upper-case UUID text (8-4-4-4-12), as devices and usbmuxd use them.
std::string randomUuid();
// n random bytes.
std::string randomBytes(size_t n);

}  // namespace devicesim
