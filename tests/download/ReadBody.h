// Reads a download client's body the way the download job does: 4096 bytes
// at a time until a read yields nothing.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "download/HttpClient.h"

inline std::string readBody(download::HttpClient& client) {
    std::string body;
    char chunk[4096];
    std::istream& in = client.responseStream();
    for (;;) {
        in.read(chunk, sizeof chunk);
        const auto n = in.gcount();
        if (n <= 0)
            break;
        body.append(chunk, static_cast<std::size_t>(n));
    }
    return body;
}
