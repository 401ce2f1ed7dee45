#include "tools/devicesim/Crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace devicesim {

void throwOpenSslError(const char* what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
}

PkeyPtr generateRsaKey(int bits) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!key) throwOpenSslError("RSA key generation");
    return key;
}

namespace {

std::string encodePublicPkcs1(EVP_PKEY* key) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM",
                                                          "type-specific", nullptr);
    if (!ctx) throwOpenSslError("encoder");
    unsigned char* data = nullptr;
    size_t len = 0;
    int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok || !data) throwOpenSslError("encode public key");
    std::string pem(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    return pem;
}

// The SSL slot holding the host's root certificate (borrowed).
int hostRootIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Replaces OpenSSL's chain building for the host's certificate: the host
// library's certificates have empty names, so the one check that means
// something is the root key's signature.
int checkHostCertificate(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* root = ssl ? static_cast<X509*>(SSL_get_ex_data(ssl, hostRootIndex())) : nullptr;
    X509* presented = X509_STORE_CTX_get0_cert(store);
    bool ok = root && presented && X509_verify(presented, X509_get0_pubkey(root)) == 1;
    ERR_clear_error();
    X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_CERT_SIGNATURE_FAILURE);
    return ok ? 1 : 0;
}

}  // namespace

DeviceIdentity::DeviceIdentity(int bits) : cert_(nullptr, X509_free) {
    key_ = generateRsaKey(bits);
    publicPem_ = encodePublicPkcs1(key_.get());

    X509* cert = X509_new();
    if (!cert) throwOpenSslError("X509_new");
    cert_.reset(cert);
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert, key_.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Simulated Device"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (!X509_sign(cert, key_.get(), EVP_sha256())) throwOpenSslError("certificate signing");
}

int lockdownTlsVersion(int iosMajor) {
    if (iosMajor < 10) return TLS1_VERSION;
    if (iosMajor < 13) return TLS1_2_VERSION;
    return TLS1_3_VERSION;
}

SslCtxPtr DeviceIdentity::makeServerContext(int newestVersion) const {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throwOpenSslError("SSL_CTX_new");
    // The host offers TLS 1.0 up to its newest at security level 0.
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (newestVersion == TLS1_VERSION) SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), newestVersion);
    if (SSL_CTX_use_certificate(ctx.get(), cert_.get()) != 1) throwOpenSslError("use certificate");
    if (SSL_CTX_use_PrivateKey(ctx.get(), key_.get()) != 1) throwOpenSslError("use private key");
    // Asked for, not required: hand-made pair records hold no certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), checkHostCertificate, nullptr);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    return ctx;
}

void expectHostRoot(SSL* ssl, X509* root) { SSL_set_ex_data(ssl, hostRootIndex(), root); }

std::shared_ptr<X509> parseCertificatePem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (!cert) return nullptr;
    return std::shared_ptr<X509>(cert, X509_free);
}

std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1)
        throwOpenSslError("RAND_bytes");
    return s;
}

std::string randomUuid() {
    std::string b = randomBytes(16);
    char out[37];
    const auto* u = reinterpret_cast<const unsigned char*>(b.data());
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return out;
}

}  // namespace devicesim
