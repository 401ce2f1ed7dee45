// Makes a test certificate authority the only one the process trusts:
// SSL_CERT_FILE names its certificate, written into `folder`, and
// SSL_CERT_DIR names `folder`, which holds nothing else the TLS library
// reads.  Call it before the first TLS connection of the process: the client
// reads the paths once.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tools/packageserver/TestCertificates.h"

namespace testing_tls {

inline void TrustOnly(const packageserver::TestAuthority& authority, const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "authority.pem";
    std::ofstream(file) << authority.certificate();
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", folder.c_str(), 1);
}

}  // namespace testing_tls
