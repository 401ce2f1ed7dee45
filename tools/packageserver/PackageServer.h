// packageserver: a scripted HTTP server on the loopback interface that stands
// in for the package server.
//
// Every path answers as configured: any status, redirects with or without
// "Location", a body from a file, from text or generated on the fly (any size,
// nothing held in memory), with a correct, missing, wrong or non-numeric
// "Content-Length" or chunked, sent at full speed or trickled at a set rate,
// stalled after N body bytes with the connection held open, or reset after N
// body bytes.  A path may script a sequence: its n-th request gets the n-th
// answer, the last one repeating.  Every connection serves one request and
// ends with "Connection: close".
//
// Given a certificate (see TestCertificates.h), the server also speaks TLS on
// a second port, with the same routes, answers and records.
//
// Every request is recorded (method, target, headers, the answer's status, how
// many body bytes were handed to the socket, how the connection ended) for
// tests to read.  Requests are bounded (64 KiB of headers, 10 seconds to send
// them, 1 MiB of request body) and each connection runs on its own thread, so
// a client that misbehaves only holds its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/packageserver/TestCertificates.h"

namespace packageserver {

using Header = std::pair<std::string, std::string>;

// How the "Content-Length" header of an answer is written.
enum class LengthHeader {
    Exact,  // the body's size (left out when the body is chunked)
    Omit,   // no header: the body ends when the connection closes
    Text,   // Answer::lengthText as written, whatever the body holds
};

// One scripted answer.
struct Answer {
    int status = 200;
    std::string reason;  // empty: the usual phrase of the status
    // Extra headers in this order.  In values, "{origin}" stands for this
    // server's "http://127.0.0.1:<port>", or its "https://127.0.0.1:<TLS
    // port>" when the request came over TLS; "{http-origin}" and
    // "{https-origin}" stand for the one or the other.
    std::vector<Header> headers;

    // The body: the file `file` when set, else `generatedSize` bytes of the
    // generated pattern (see pattern()), else `body`.
    std::string body;
    std::optional<std::uint64_t> generatedSize;
    std::string file;

    LengthHeader length = LengthHeader::Exact;
    std::string lengthText;
    bool chunked = false;
    std::size_t chunkSize = 4000;  // body bytes per chunk

    std::uint64_t trickleRate = 0;            // body bytes per second; 0: full speed
    std::optional<std::uint64_t> stallAfter;  // send this many body bytes, then hold
    std::optional<std::uint64_t> resetAfter;  // send this many body bytes, then reset

    // A redirect with the given status; no "Location" when `location` is
    // not given.
    static Answer redirect(int status, std::optional<std::string> location);
    // `text` as the body, with an exact length.
    static Answer text(int status, std::string body);
    // `size` bytes of the pattern, with an exact length.
    static Answer generated(std::uint64_t size);
};

// How a recorded connection ended.
enum class Outcome {
    Open,        // still being served
    Completed,   // the whole answer was handed to the socket and the client closed
                 // without discarding data
    ClientGone,  // the client closed or reset the connection before taking the
                 // whole answer (or discarded part of it unread)
    Reset,       // the server reset the connection as scripted
    Stopped,     // the server was stopped while the connection was held
    Rejected,    // the request was malformed, too large or too slow
};

const char* outcomeName(Outcome outcome);

struct Record {
    bool tls = false;  // came in on the TLS port
    std::string method;
    std::string target;
    std::string version;
    std::vector<Header> headers;  // as received, in order
    std::uint64_t requestBodyBytes = 0;
    int status = 0;                   // of the answer sent
    std::uint64_t bodyBytesSent = 0;  // answer body bytes handed to the socket
    Outcome outcome = Outcome::Open;

    bool finished() const { return outcome != Outcome::Open; }
    // The value of the first header of that name (case-insensitive), or none.
    std::optional<std::string> header(const std::string& name) const;
};

struct Options {
    std::uint16_t port = 0;  // 0: an ephemeral port, see PackageServer::port()
    std::size_t maxConnections = 64;
    std::chrono::milliseconds requestTimeout{10000};  // to receive the request
    std::chrono::milliseconds ioTimeout{60000};       // per send to a client that does not read
    std::chrono::milliseconds lingerTimeout{30000};   // waiting for the client to close
    // When set, TLS (1.2 or later) is served with this certificate on
    // `tlsPort` (0: an ephemeral port, see PackageServer::tlsPort()).
    std::optional<TlsIdentity> tls;
    std::uint16_t tlsPort = 0;
};

class PackageServer {
public:
    explicit PackageServer(Options options = {});
    ~PackageServer();  // stops

    PackageServer(const PackageServer&) = delete;
    PackageServer& operator=(const PackageServer&) = delete;

    // Listens on 127.0.0.1 at the configured port, and at the TLS port when
    // a certificate is given.  Throws Poco::Exception when a port cannot be
    // bound or the certificate not used.
    void start();
    // Stops listening, ends held connections and waits until every
    // connection thread is done.  Idempotent.
    void stop();

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    // The TLS port (0 without TLS) and "https://127.0.0.1:<TLS port>"
    // followed by `path`.
    std::uint16_t tlsPort() const;
    std::string httpsUrl(const std::string& path) const;

    // Scripts `path` (the request target without its query, or the whole
    // target, which wins).  Resets the path's request count.  Throws
    // std::invalid_argument when a header, reason or length text holds a
    // line break or the sequence is empty.
    void setRoute(const std::string& path, Answer answer);
    void setRoute(const std::string& path, std::vector<Answer> sequence);
    void clearRoutes();

    std::vector<Record> requests() const;
    void clearRequests();
    // Waits until `done` holds for the records (checked on every change);
    // false on timeout.
    bool waitFor(const std::function<bool(const std::vector<Record>&)>& done,
                 std::chrono::milliseconds timeout) const;
    // Waits until at least `count` records are finished.
    bool waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const;

    // The generated body: byte i of it is pattern byte i.
    static void fillPattern(std::uint64_t offset, char* out, std::size_t size);
    static std::string pattern(std::uint64_t offset, std::size_t size);

    struct State;

private:
    Options options_;
    std::shared_ptr<State> state_;
    struct Runtime;
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace packageserver
