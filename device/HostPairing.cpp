#include "device/HostPairing.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

struct OpenSslFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* cert) const { X509_free(cert); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Certificate = std::unique_ptr<X509, OpenSslFree>;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool added = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

enum class Role { Root, Host, Device };

// A certificate over `key`, issued by the root (`root` null: the root itself).
Certificate Issue(EVP_PKEY* key, EVP_PKEY* rootKey, X509* root, Role role) {
    Certificate cert(X509_new());
    if (cert == nullptr) return nullptr;
    X509* c = cert.get();
    X509* issuer = root != nullptr ? root : c;
    bool made = X509_set_version(c, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(c), 0) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(c), 0) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(c), kValidSeconds) != nullptr && X509_set_pubkey(c, key) == 1;
    if (role == Role::Root) {
        made = made && AddExtension(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
    } else {
        made = made && AddExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
               (role != Role::Device || AddExtension(c, issuer, NID_subject_key_identifier, "hash")) &&
               AddExtension(c, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    if (!made || X509_sign(c, rootKey, EVP_sha1()) == 0) return nullptr;
    return cert;
}

template <class Write>
std::string Pem(Write write) {
    std::unique_ptr<BIO, OpenSslFree> bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || write(bio.get()) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string CertificatePem(X509* cert) {
    return Pem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string PrivateKeyPem(EVP_PKEY* key) {
    return Pem([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// The device's DevicePublicKey: a PEM PKCS#1 RSA public key.
Key DevicePublicKey(const std::string& pem) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* decoder =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (decoder == nullptr) return nullptr;
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t size = pem.size();
    OSSL_DECODER_from_data(decoder, &data, &size);
    OSSL_DECODER_CTX_free(decoder);
    return Key(key);
}

std::string RandomHostId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// This process's pairing identity, made once.
struct Identity {
    std::string hostId;
    Key rootKey, hostKey;
    Certificate root, host;
    std::string rootPem, hostPem, rootKeyPem, hostKeyPem;
};

const Identity* TheIdentity() {
    static std::once_flag once;
    static Identity* identity = nullptr;
    std::call_once(once, [] {
        auto made = std::make_unique<Identity>();
        made->hostId = RandomHostId();
        made->rootKey.reset(EVP_RSA_gen(2048));
        made->hostKey.reset(EVP_RSA_gen(2048));
        if (made->hostId.empty() || made->rootKey == nullptr || made->hostKey == nullptr) return;
        made->root = Issue(made->rootKey.get(), made->rootKey.get(), nullptr, Role::Root);
        if (made->root == nullptr) return;
        made->host = Issue(made->hostKey.get(), made->rootKey.get(), made->root.get(), Role::Host);
        if (made->host == nullptr) return;
        made->rootPem = CertificatePem(made->root.get());
        made->hostPem = CertificatePem(made->host.get());
        made->rootKeyPem = PrivateKeyPem(made->rootKey.get());
        made->hostKeyPem = PrivateKeyPem(made->hostKey.get());
        if (made->rootPem.empty() || made->hostPem.empty() || made->rootKeyPem.empty() || made->hostKeyPem.empty())
            return;
        identity = made.release();  // kept for the whole process
    });
    return identity;
}

// A value of the device's, read without a session; empty when it has none.
Plist DeviceValue(lockdownd_client_t client, const char* key) {
    plist_t value = nullptr;
    if (lockdownd_get_value(client, nullptr, key, &value) != LOCKDOWN_E_SUCCESS) value = nullptr;
    return Plist(value);
}

std::string DataText(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return {};
    char* data = nullptr;
    uint64_t size = 0;
    plist_get_data_val(node, &data, &size);
    std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
    std::free(data);
    return text;
}

void SetData(plist_t dict, const char* key, const std::string& text) {
    plist_dict_set_item(dict, key, plist_new_data(text.data(), text.size()));
}

// Stores the record of an accepted pairing with the device service.
void StoreRecord(idevice_t device, const std::string& udid, const Identity& identity, const std::string& deviceCert,
                 const std::string& systemBuid, plist_t answer, plist_t wifiAddress) {
    Plist record(plist_new_dict());
    SetData(record.get(), "DeviceCertificate", deviceCert);
    SetData(record.get(), "HostCertificate", identity.hostPem);
    SetData(record.get(), "HostPrivateKey", identity.hostKeyPem);
    SetData(record.get(), "RootCertificate", identity.rootPem);
    SetData(record.get(), "RootPrivateKey", identity.rootKeyPem);
    plist_dict_set_item(record.get(), "HostID", plist_new_string(identity.hostId.c_str()));
    plist_dict_set_item(record.get(), "SystemBUID", plist_new_string(systemBuid.c_str()));
    plist_t escrowBag = answer != nullptr ? plist_dict_get_item(answer, "EscrowBag") : nullptr;
    if (escrowBag != nullptr && plist_get_node_type(escrowBag) == PLIST_DATA)
        plist_dict_set_item(record.get(), "EscrowBag", plist_copy(escrowBag));
    if (wifiAddress != nullptr) plist_dict_set_item(record.get(), "WiFiMACAddress", plist_copy(wifiAddress));

    char* data = nullptr;
    uint32_t size = 0;
    plist_to_bin(record.get(), &data, &size);
    uint32_t deviceId = 0;
    idevice_get_handle(device, &deviceId);
    if (data != nullptr) usbmuxd_save_pair_record_with_device_id(udid.c_str(), deviceId, data, size);
    std::free(data);
}

// The Pair request on an open lockdownd client.
lockdownd_error_t Pair(lockdownd_client_t client, idevice_t device, const std::string& udid) {
    const Identity* identity = TheIdentity();
    if (identity == nullptr) return LOCKDOWN_E_SSL_ERROR;
    const Plist publicKey = DeviceValue(client, "DevicePublicKey");
    const Key deviceKey = DevicePublicKey(DataText(publicKey.get()));
    if (deviceKey == nullptr) return LOCKDOWN_E_SSL_ERROR;
    const Certificate deviceCert = Issue(deviceKey.get(), identity->rootKey.get(), identity->root.get(), Role::Device);
    const std::string deviceCertPem = deviceCert != nullptr ? CertificatePem(deviceCert.get()) : std::string();
    if (deviceCertPem.empty()) return LOCKDOWN_E_SSL_ERROR;

    std::string systemBuid;
    char* buid = nullptr;
    if (usbmuxd_read_buid(&buid) == 0 && buid != nullptr) systemBuid = buid;
    std::free(buid);
    const Plist wifiAddress = DeviceValue(client, "WiFiAddress");

    lockdownd_pair_record record{};
    record.device_certificate = const_cast<char*>(deviceCertPem.c_str());
    record.host_certificate = const_cast<char*>(identity->hostPem.c_str());
    record.root_certificate = const_cast<char*>(identity->rootPem.c_str());
    record.host_id = const_cast<char*>(identity->hostId.c_str());
    record.system_buid = const_cast<char*>(systemBuid.c_str());
    const Plist options(plist_new_dict());
    plist_dict_set_item(options.get(), "ExtendedPairingErrors", plist_new_bool(1));
    plist_t answer = nullptr;
    const lockdownd_error_t err = lockdownd_pair_with_options(client, &record, options.get(), &answer);
    const Plist answerHeld(answer);
    if (err == LOCKDOWN_E_SUCCESS)
        StoreRecord(device, udid, *identity, deviceCertPem, systemBuid, answer, wifiAddress.get());
    return err;
}

}  // namespace

bool HasPairRecord(const std::string& udid) {
    char* data = nullptr;
    uint32_t size = 0;
    const bool found = usbmuxd_read_pair_record(udid.c_str(), &data, &size) == 0 && data != nullptr && size > 0;
    std::free(data);
    return found;
}

lockdownd_error_t PairWithHost(idevice_t device, const std::string& udid, const char* label) {
    lockdownd_client_t client = nullptr;
    lockdownd_error_t err = lockdownd_client_new(device, &client, label);
    if (err == LOCKDOWN_E_SUCCESS) err = Pair(client, device, udid);
    if (client != nullptr) lockdownd_client_free(client);
    return err;
}

std::string HostPairingId() {
    const Identity* identity = TheIdentity();
    return identity != nullptr ? identity->hostId : std::string();
}
