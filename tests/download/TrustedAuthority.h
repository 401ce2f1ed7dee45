// A test certificate authority that the process trusts alone: SSL_CERT_FILE
// names its certificate and SSL_CERT_DIR an empty folder, so no authority of
// the system counts.  Made on first use, which must come before the first
// TLS connection of the process (the client reads the paths once).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tools/packageserver/TestCertificates.h"

namespace testing_tls {

inline const packageserver::TestAuthority& TrustedAuthority() {
    struct Trust {
        Trust() {
            char pattern[] = "/tmp/kestro-trust-XXXXXX";
            if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
            folder = pattern;
            const std::filesystem::path file = folder / "authority.pem";
            std::ofstream(file) << authority.certificate();
            setenv("SSL_CERT_FILE", file.c_str(), 1);
            setenv("SSL_CERT_DIR", folder.c_str(), 1);
        }
        ~Trust() {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
        packageserver::TestAuthority authority;
        std::filesystem::path folder;
    };
    static const Trust trust;
    return trust.authority;
}

}  // namespace testing_tls
