// packageserver: serves scripted HTTP answers on 127.0.0.1, and over TLS on a
// second port when asked, until SIGINT or SIGTERM.  See README.md.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <Poco/Exception.h>

#include "tools/packageserver/Config.h"
#include "tools/packageserver/PackageServer.h"

namespace {

// Writes `text` to a temporary name and renames it, so a reader never sees
// half of it.
bool writeAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary);
        out << text;
        if (!out.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

void usage() {
    std::cerr << "usage: packageserver [--port N] [--config FILE] [--file /PATH=LOCALFILE]...\n"
                 "                     [--tls-port N --tls-authority FILE] [--port-file FILE] [--verbose]\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace packageserver;
    Config config;
    bool portGiven = false;
    std::uint16_t port = 0;
    std::string portFile;
    std::optional<std::uint16_t> tlsPort;
    std::string authorityFile;
    bool verbose = false;
    std::vector<std::pair<std::string, std::string>> files;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        auto portValue = [&]() -> std::uint16_t {
            const std::string text = value();
            char* end = nullptr;
            const unsigned long n = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || n > 65535) {
                std::cerr << "packageserver: bad port '" << text << "'\n";
                std::exit(2);
            }
            return static_cast<std::uint16_t>(n);
        };
        if (arg == "--port") {
            port = portValue();
            portGiven = true;
        } else if (arg == "--tls-port") {
            tlsPort = portValue();
        } else if (arg == "--tls-authority") {
            authorityFile = value();
        } else if (arg == "--config") {
            const std::string path = value();
            std::ifstream in(path);
            if (!in) {
                std::cerr << "packageserver: cannot read " << path << "\n";
                return 2;
            }
            std::string error;
            if (!parseConfig(in, config, error)) {
                std::cerr << "packageserver: " << path << ": " << error << "\n";
                return 2;
            }
        } else if (arg == "--file") {
            const std::string spec = value();
            const std::size_t equals = spec.find('=');
            if (equals == std::string::npos || spec.empty() || spec[0] != '/') {
                std::cerr << "packageserver: --file needs /PATH=LOCALFILE\n";
                return 2;
            }
            files.emplace_back(spec.substr(0, equals), spec.substr(equals + 1));
        } else if (arg == "--port-file") {
            portFile = value();
        } else if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (tlsPort.has_value() != !authorityFile.empty()) {
        std::cerr << "packageserver: --tls-port and --tls-authority go together\n";
        return 2;
    }
    for (const auto& [path, local] : files) {
        Answer answer;
        answer.file = local;
        answer.headers.emplace_back("Content-Type", "application/octet-stream");
        config.routes.emplace_back(path, answer);
    }

    // Block the stop signals in every thread; main waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Options options;
    options.port = portGiven ? port : config.port;
    if (tlsPort) {
        // A fresh authority for this run; only its certificate leaves the
        // process, for the clients to trust.
        const TestAuthority authority("packageserver test authority");
        options.tls = authority.issue(LoopbackHosts);
        options.tlsPort = *tlsPort;
        if (!writeAtomically(authorityFile, authority.certificate())) {
            std::cerr << "packageserver: cannot write " << authorityFile << "\n";
            return 1;
        }
    }
    PackageServer server(options);
    try {
        applyConfig(config, server);
        server.start();
    } catch (const Poco::Exception& e) {
        std::cerr << "packageserver: " << e.displayText() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "packageserver: " << e.what() << "\n";
        return 1;
    }
    if (!portFile.empty()) {
        std::string ports = std::to_string(server.port()) + "\n";
        if (tlsPort)
            ports += std::to_string(server.tlsPort()) + "\n";
        writeAtomically(portFile, ports);
    }
    std::cout << "packageserver listening on " << server.url("");
    if (tlsPort)
        std::cout << " and " << server.httpsUrl("");
    std::cout << std::endl;

    std::atomic<bool> done{false};
    std::thread logger;
    if (verbose) {
        logger = std::thread([&] {
            std::size_t next = 0;
            while (!done) {
                server.waitFor([&](const std::vector<Record>& r) { return r.size() > next && r[next].finished(); },
                               std::chrono::milliseconds(200));
                const std::vector<Record> records = server.requests();
                while (next < records.size() && records[next].finished()) {
                    const Record& r = records[next++];
                    std::cout << r.method << " " << r.target << (r.tls ? " (TLS)" : "") << " -> " << r.status << ", "
                              << r.bodyBytesSent << " body bytes, " << outcomeName(r.outcome) << std::endl;
                }
            }
        });
    }

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    done = true;
    if (logger.joinable())
        logger.join();
    server.stop();
    return 0;
}
