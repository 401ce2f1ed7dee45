// Pairing with this computer's own pairing identity.
//
// A host pairs with a device by sending it a pair record: certificates made
// by a root key of the host's, one of them issued over the device's public
// key. libimobiledevice makes fresh root and host keys (two RSA-2048 keys, a
// good part of a second of CPU) for every pairing attempt of a host that has
// no record for the device, and keeps nothing of an attempt the device
// refuses. While a device shows its trust dialog every attempt is refused,
// so asking it again about once a second cost a quarter of a core.
//
// PairWithHost sends the Pair request itself, with one identity per process:
// a HostID, a root key with its self-signed CA certificate and a host key
// with a certificate issued by the root, made on first use. Only the
// device's certificate is issued per attempt (one signature). When the
// device accepts, the whole record (certificates, both private keys as
// PKCS#8 PEM, HostID, SystemBUID, the device's escrow bag and Wi-Fi address)
// is stored with the device service, as the library stores the records it
// makes, and later handshakes find it. The certificates have the shape the
// library gives its own: X.509 v3, serial 0, empty names, ten years from
// now, signed with SHA-1 by the root key.
#pragma once

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <string>

// True when the device service holds a pair record for the UDID.
bool HasPairRecord(const std::string& udid);

// One Pair request to the device, labelled `label`, with this process's
// pairing identity; on success the record is stored for the UDID. The
// device's answer as the library reports it ("PairingDialogResponsePending",
// "UserDeniedPairing", "PasswordProtected" among others); LOCKDOWN_E_SSL_ERROR
// when the identity or the device's certificate cannot be made.
lockdownd_error_t PairWithHost(idevice_t device, const std::string& udid, const char* label);

// This process's HostID (the identity is made on first use); empty when it
// cannot be made.
std::string HostPairingId();
