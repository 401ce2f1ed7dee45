#pragma once
// The host's side of pairing: the keys and certificates a host makes when it
// pairs with a device, and the pair record it keeps for that device in the
// usbmuxd store. A device created trusted gets the record a Pair with this
// host would have left, so clients find what they find on a real computer.

#include "tools/devicesim/Crypto.h"
#include "tools/devicesim/Plist.h"

#include <memory>
#include <string>

namespace devicesim {

// What a pair record says about the device it was made for.
struct PairedDevice {
    EVP_PKEY* publicKey = nullptr;  // the device's key (its DevicePublicKey)
    std::string systemBuid;         // of the host's usbmuxd
    std::string wifiAddress;        // the device's WiFiAddress
    std::string escrowBag;          // handed out by the device at Pair
};

// One host's pairing identity: a HostID, a root key pair with a self-signed
// CA certificate, and a host key pair with a certificate issued by the root.
// The certificates have the host library's shape: X.509 v3, serial 0, empty
// subject and issuer, valid for ten years from now, signed with SHA-1 by the
// root key.
class HostIdentity {
public:
    // Fresh keys of `bits` bits. Throws std::runtime_error when OpenSSL fails.
    explicit HostIdentity(int bits = 2048);

    const std::string& hostId() const { return hostId_; }
    // Shared with the devices that trust this host: they check the
    // certificate the host presents in TLS against it.
    const std::shared_ptr<X509>& rootCertificate() const { return root_; }

    // The record this host keeps after pairing with `device`: the three
    // certificates as PEM data (the device's one issued over its public key),
    // both private keys as PEM PKCS#8 data, HostID, SystemBUID,
    // WiFiMACAddress and EscrowBag. Throws std::runtime_error.
    Plist pairRecord(const PairedDevice& device) const;

private:
    std::string hostId_;
    PkeyPtr rootKey_;
    PkeyPtr hostKey_;
    std::shared_ptr<X509> root_;
    X509Ptr host_;
};

}  // namespace devicesim
