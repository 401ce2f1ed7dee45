// Pair records in the simulator's usbmuxd store: a device created trusted
// comes with the record a real pairing leaves, and lockdownd sessions accept
// a client that presents the certificate read back from its record.

#include "tests/devicesim/Support.h"
#include "tools/devicesim/PairRecord.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <csignal>

namespace devicesim::test {
namespace {

X509Ptr certificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

PkeyPtr privateKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

// DevicePublicKey is PEM PKCS#1 ("BEGIN RSA PUBLIC KEY").
PkeyPtr pkcs1PublicKey(const std::string& pem) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA",
                                                          OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t len = pem.size();
    if (ctx) OSSL_DECODER_from_data(ctx, &data, &len);
    OSSL_DECODER_CTX_free(ctx);
    return PkeyPtr(key);
}

Plist request(const char* name) {
    Plist p = Plist::dict();
    p.set("Label", "devicesim-test").set("Request", name);
    return p;
}

// A plaintext lockdownd tunnel to the device.
std::unique_ptr<RawMux> lockdownTunnel(const Simulator& sim, const Device& device) {
    auto c = std::make_unique<RawMux>(sim.address());
    Plist req = muxRequest("Connect");
    req.setUint("DeviceID", device.deviceId()).setUint("PortNumber", 0x7EF2);  // 62078, byte-swapped
    EXPECT_TRUE(c->sendRequest(req));
    auto reply = c->readMessage();
    EXPECT_TRUE(reply && reply->uint("Number") == 0u);
    return c;
}

std::string deviceValue(const Simulator& sim, const Device& device, const char* key) {
    auto t = lockdownTunnel(sim, device);
    EXPECT_TRUE(t->sendLockdown(std::move(request("GetValue").set("Key", key))));
    auto reply = t->readLockdown();
    if (!reply) return {};
    if (auto s = reply->string("Value")) return *s;
    return reply->data("Value").value_or("");
}

// The record as a client gets it: usbmuxd ReadPairRecord.
Plist readPairRecord(const Simulator& sim, const std::string& udid) {
    RawMux c(sim.address());
    Plist req = muxRequest("ReadPairRecord");
    req.set("PairRecordID", udid);
    EXPECT_TRUE(c.sendRequest(req));
    auto reply = c.readMessage();
    auto bytes = reply ? reply->data("PairRecordData") : std::nullopt;
    EXPECT_TRUE(bytes) << "no pair record for " << udid;
    return bytes ? Plist::parse(*bytes) : Plist::dict();
}

// What a client presents in TLS: PEM certificate and private key, or nothing.
struct Credentials {
    std::string certificate;
    std::string key;
};

bool writeFrame(SSL* ssl, const Plist& body) {
    std::string xml = body.toXml();
    uint32_t n = uint32_t(xml.size());
    std::string msg{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    msg += xml;
    return SSL_write(ssl, msg.data(), int(msg.size())) == int(msg.size());
}

bool readExact(SSL* ssl, void* buf, size_t n) {
    for (size_t got = 0, r = 0; got < n; got += r)
        if (SSL_read_ex(ssl, static_cast<char*>(buf) + got, n - got, &r) != 1) return false;
    return true;
}

std::optional<Plist> readFrame(SSL* ssl) {
    unsigned char len[4];
    if (!readExact(ssl, len, 4)) return std::nullopt;
    uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
    std::string body(n, '\0');
    if (!readExact(ssl, body.data(), n)) return std::nullopt;
    return Plist::parse(body);
}

struct SessionOutcome {
    bool accepted = false;  // the handshake went through and a GetValue was answered inside TLS
    int tlsVersion = 0;
};

// A lockdownd session of `hostId` whose TLS client presents `creds`, set up
// the way the host library sets up its own: security level 0, and TLS 1.0
// only for a device below 10.
SessionOutcome openSession(const Simulator& sim, const Device& device, const std::string& hostId,
                           const Credentials& creds) {
    SessionOutcome out;
    auto t = lockdownTunnel(sim, device);
    EXPECT_TRUE(t->sendLockdown(std::move(request("StartSession").set("HostID", hostId))));
    auto started = t->readLockdown();
    EXPECT_TRUE(started && started->boolean("EnableSessionSSL") == true) << "StartSession refused";
    if (!started || started->boolean("EnableSessionSSL") != true) return out;
    timeval timeout{10, 0};
    ::setsockopt(t->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    if (std::atoi(device.config().productVersion.c_str()) < 10) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_VERSION);
    if (!creds.certificate.empty()) {
        X509Ptr cert = certificate(creds.certificate);
        PkeyPtr key = privateKey(creds.key);
        EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
    }
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, t->fd());
    if (SSL_connect(ssl) == 1 && writeFrame(ssl, std::move(request("GetValue").set("Key", "ProductVersion")))) {
        auto reply = readFrame(ssl);
        out.accepted = reply && reply->string("Value") == device.config().productVersion;
        out.tlsVersion = SSL_version(ssl);
    }
    SSL_free(ssl);
    return out;
}

class PairRecordTest : public SimFixture {
protected:
    // A refused session leaves the client writing to a closed socket.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(PairRecordTest, ATrustedDeviceComesWithTheRecordARealPairingLeaves) {
    auto phone = sim->addDevice({.udid = "0123456789abcdef0123456789abcdef01234567"});
    auto tablet = sim->addDevice();
    Plist rec = readPairRecord(*sim, phone->udid());

    for (const char* key : {"DeviceCertificate", "EscrowBag", "HostCertificate", "HostPrivateKey", "RootCertificate",
                            "RootPrivateKey"})
        EXPECT_FALSE(rec.data(key).value_or("").empty()) << key << " is missing or not data";
    auto hostId = rec.string("HostID");
    ASSERT_TRUE(hostId);
    EXPECT_EQ(phone->trustedHostIds(), std::vector<std::string>{*hostId});
    EXPECT_EQ(rec.string("SystemBUID"), sim->systemBuid());
    EXPECT_EQ(rec.string("WiFiMACAddress"), deviceValue(*sim, *phone, "WiFiAddress"));
    EXPECT_EQ(sim->pairRecord(phone->udid())->substr(0, 8), "bplist00");  // saved as the host library saves it

    // One root signs all three certificates; the private keys belong to
    // root and host; the device's certificate is over its DevicePublicKey.
    X509Ptr root = certificate(rec.data("RootCertificate").value_or(""));
    X509Ptr host = certificate(rec.data("HostCertificate").value_or(""));
    X509Ptr device = certificate(rec.data("DeviceCertificate").value_or(""));
    ASSERT_TRUE(root && host && device);
    for (X509* c : {root.get(), host.get(), device.get()}) {
        EXPECT_EQ(X509_verify(c, X509_get0_pubkey(root.get())), 1);
        EXPECT_EQ(X509_get_signature_nid(c), NID_sha1WithRSAEncryption);
        EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c)), 0);
        EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c)), 0);
    }
    EXPECT_EQ(X509_check_ca(root.get()), 1);
    EXPECT_EQ(X509_check_ca(host.get()), 0);
    EXPECT_EQ(X509_check_ca(device.get()), 0);
    for (auto [certKey, privKey] : {std::pair{"RootCertificate", "RootPrivateKey"},
                                    std::pair{"HostCertificate", "HostPrivateKey"}}) {
        std::string pem = rec.data(privKey).value_or("");
        EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << privKey;
        PkeyPtr key = privateKey(pem);
        X509Ptr cert = certificate(rec.data(certKey).value_or(""));
        EXPECT_TRUE(key && cert && X509_check_private_key(cert.get(), key.get()) == 1) << privKey;
    }
    PkeyPtr devicePublicKey = pkcs1PublicKey(deviceValue(*sim, *phone, "DevicePublicKey"));
    ASSERT_TRUE(devicePublicKey);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(device.get()), devicePublicKey.get()), 1);

    // The keys are this host's: another device's record has the same host
    // and root, and a certificate of its own.
    Plist other = readPairRecord(*sim, tablet->udid());
    EXPECT_EQ(other.string("HostID"), hostId);
    EXPECT_EQ(other.data("HostCertificate"), rec.data("HostCertificate"));
    EXPECT_NE(other.data("DeviceCertificate"), rec.data("DeviceCertificate"));
    expectNothingLeaked();
}

TEST_F(PairRecordTest, SessionsAcceptTheCertificatesOfTheRecordAndNoStrangers) {
    // Credentials of a host the devices never paired with.
    HostIdentity stranger;
    PkeyPtr someDeviceKey = generateRsaKey(1024);
    Plist strangerRecord =
        stranger.pairRecord({.publicKey = someDeviceKey.get(), .systemBuid = "", .wifiAddress = "", .escrowBag = ""});
    Credentials strangerHost{*strangerRecord.data("HostCertificate"), *strangerRecord.data("HostPrivateKey")};

    for (const char* version : {"9.3.5", "16.7"}) {
        // A record provisioned with the device, and one the host library
        // made itself through a Pair.
        for (bool provisioned : {true, false}) {
            SCOPED_TRACE(std::string(version) + (provisioned ? " provisioned" : " paired by idevicepair"));
            auto d = sim->addDevice({.udid = "",
                                     .productVersion = version,
                                     .trust = provisioned ? Trust::Trusted : Trust::Pending});
            if (!provisioned) {
                d->acceptTrust();
                RunResult r = tool({"idevicepair", "-u", d->udid(), "pair"});
                ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            }
            Plist rec = readPairRecord(*sim, d->udid());
            std::string hostId = rec.string("HostID").value_or("");
            auto pem = [&](const char* key) { return rec.data(key).value_or(""); };
            ASSERT_FALSE(pem("HostCertificate").empty() || pem("RootCertificate").empty());
            struct Case {
                const char* what;
                Credentials creds;
                bool accepted;
            };
            for (const Case& c : {
                     Case{"host certificate", {pem("HostCertificate"), pem("HostPrivateKey")}, true},
                     Case{"root certificate, as the host library presents",
                          {pem("RootCertificate"), pem("RootPrivateKey")}, true},
                     Case{"no certificate, as with a hand-made record", {}, true},
                     Case{"another host's certificate", strangerHost, false},
                 }) {
                SCOPED_TRACE(c.what);
                SessionOutcome s = openSession(*sim, *d, hostId, c.creds);
                EXPECT_EQ(s.accepted, c.accepted);
                if (!s.accepted) continue;
                if (std::atoi(version) < 10) {
                    EXPECT_EQ(s.tlsVersion, TLS1_VERSION);
                } else {
                    EXPECT_GE(s.tlsVersion, TLS1_2_VERSION);
                }
            }
        }
    }
    expectNothingLeaked();
}

TEST_F(PairRecordTest, EachIosGenerationNegotiatesItsOwnNewestTls) {
    struct Case {
        const char* version;
        int tls;
    };
    for (const Case& c : {Case{"9.3.6", TLS1_VERSION}, Case{"10.3.4", TLS1_2_VERSION}, Case{"11.4.1", TLS1_2_VERSION},
                          Case{"12.5.7", TLS1_2_VERSION}, Case{"13.7", TLS1_3_VERSION}, Case{"16.7", TLS1_3_VERSION}}) {
        SCOPED_TRACE(c.version);
        auto d = sim->addDevice({.udid = "", .productVersion = c.version});
        Plist rec = readPairRecord(*sim, d->udid());
        Credentials root{rec.data("RootCertificate").value_or(""), rec.data("RootPrivateKey").value_or("")};
        SessionOutcome s = openSession(*sim, *d, rec.string("HostID").value_or(""), root);
        EXPECT_TRUE(s.accepted);
        EXPECT_EQ(s.tlsVersion, c.tls);
    }
    expectNothingLeaked();
}

}  // namespace
}  // namespace devicesim::test
