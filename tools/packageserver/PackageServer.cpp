#include "tools/packageserver/PackageServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <strings.h>

#include <openssl/ssl.h>

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>

namespace packageserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MaxRequestHead = 64 * 1024;
constexpr std::uint64_t MaxRequestBody = 1024 * 1024;
constexpr std::size_t SendBuffer = 64 * 1024;

bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

void checkAnswer(const Answer& answer) {
    if (hasLineBreak(answer.reason) || hasLineBreak(answer.lengthText))
        throw std::invalid_argument("line break in the reason or length text");
    for (const Header& h : answer.headers)
        if (h.first.empty() || hasLineBreak(h.first) || hasLineBreak(h.second) ||
            h.first.find(':') != std::string::npos)
            throw std::invalid_argument("malformed header: " + h.first);
    if (answer.chunkSize == 0)
        throw std::invalid_argument("chunk size 0");
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::string hex(std::uint64_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
    return buf;
}

// Where an answer's body bytes come from.
class BodySource {
public:
    explicit BodySource(const Answer& answer) : answer_(answer) {
        if (!answer.file.empty()) {
            fd_ = ::open(answer.file.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
                ok_ = false;
                return;
            }
            size_ = static_cast<std::uint64_t>(st.st_size);
        } else if (answer.generatedSize) {
            size_ = *answer.generatedSize;
        } else {
            size_ = answer.body.size();
        }
    }
    ~BodySource() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;

    bool ok() const { return ok_; }
    std::uint64_t size() const { return size_; }

    // Fills `out` with `n` bytes from `offset`; false when the file fails.
    bool read(std::uint64_t offset, char* out, std::size_t n) const {
        if (fd_ >= 0) {
            while (n > 0) {
                const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
                if (got <= 0)
                    return false;
                out += got;
                n -= static_cast<std::size_t>(got);
                offset += static_cast<std::uint64_t>(got);
            }
            return true;
        }
        if (answer_.generatedSize) {
            PackageServer::fillPattern(offset, out, n);
            return true;
        }
        std::memcpy(out, answer_.body.data() + offset, n);
        return true;
    }

private:
    const Answer& answer_;
    int fd_ = -1;
    bool ok_ = true;
    std::uint64_t size_ = 0;
};

}  // namespace

struct PackageServer::State {
    Options options;
    std::uint16_t port = 0;
    std::uint16_t tlsPort = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::vector<Answer>> routes;
    std::map<std::string, std::size_t> hits;
    std::vector<std::shared_ptr<Record>> records;
    std::set<Poco::Net::StreamSocket*> sockets;  // connections being served
    std::size_t active = 0;
    bool stopping = false;

    void update(const std::shared_ptr<Record>& record, const std::function<void(Record&)>& change) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change(*record);
        }
        changed.notify_all();
    }

    bool isStopping() const {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    // Waits up to `until`; true when the server is stopping.
    bool sleepUntil(Clock::time_point until) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, until, [this] { return stopping; });
    }

    // The answer for a request target, counting the hit; none when no route
    // matches.
    std::optional<Answer> answerFor(const std::string& target) {
        std::lock_guard<std::mutex> lock(mutex);
        auto route = routes.find(target);
        if (route == routes.end())
            route = routes.find(target.substr(0, target.find('?')));
        if (route == routes.end())
            return std::nullopt;
        std::size_t& hit = hits[route->first];
        const std::vector<Answer>& sequence = route->second;
        const Answer& answer = sequence[std::min(hit, sequence.size() - 1)];
        ++hit;
        return answer;
    }
};

namespace {

class Connection : public Poco::Net::TCPServerConnection {
public:
    Connection(const Poco::Net::StreamSocket& socket, std::shared_ptr<PackageServer::State> state, bool tls)
        : Poco::Net::TCPServerConnection(socket), state_(std::move(state)), tls_(tls) {}

    void run() override {
        Poco::Net::StreamSocket& sock = socket();
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->stopping)
                return;
            ++state_->active;
            state_->sockets.insert(&sock);
        }
        try {
            serve();
        } catch (const std::exception&) {
            finish(Outcome::ClientGone);
        }
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->sockets.erase(&sock);
            --state_->active;
        }
        state_->changed.notify_all();
    }

private:
    enum class HeadResult { Ok, Empty, TooLarge, Timeout, Closed };

    Poco::Timespan span(std::chrono::milliseconds ms) {
        return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms.count()) * 1000);
    }

    // Reads the request head (through the empty line) within the request
    // timeout.  Bytes after the head are left in `rest`.
    HeadResult readHead(std::string& head, std::string& rest, Clock::time_point deadline) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            std::size_t end = buffer.find("\r\n\r\n");
            std::size_t skip = 4;
            if (end == std::string::npos) {
                end = buffer.find("\n\n");
                skip = 2;
            }
            if (end != std::string::npos) {
                head = buffer.substr(0, end + skip);
                rest = buffer.substr(end + skip);
                return HeadResult::Ok;
            }
            if (buffer.size() > MaxRequestHead)
                return HeadResult::TooLarge;
            const int n = receive(chunk, sizeof chunk, deadline);
            if (n == -2)
                return HeadResult::Timeout;
            if (n <= 0)
                return buffer.empty() ? HeadResult::Empty : HeadResult::Closed;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Receives what is there before `deadline`: the byte count, 0 when the
    // peer closed, -1 on an error, -2 on timeout.
    int receive(char* out, int size, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return -2;
            try {
                if (!socket().poll(span(std::min(left, std::chrono::milliseconds(100))),
                                   Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) {
                    if (state_->isStopping())
                        return -1;
                    continue;
                }
                return socket().receiveBytes(out, size);
            } catch (const Poco::Exception&) {
                return -1;
            }
        }
    }

    bool sendAll(const char* data, std::size_t size) {
        while (size > 0) {
            int n;
            try {
                n = socket().sendBytes(data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)),
                                       MSG_NOSIGNAL);
            } catch (const Poco::Exception&) {
                return false;
            }
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Closes the sending side (on the plain socket: the TLS layer has no
    // half-close of its own); false when the connection is gone.
    bool endSending() { return ::shutdown(socket().impl()->sockfd(), SHUT_WR) == 0; }

    void finish(Outcome outcome) {
        if (record_)
            state_->update(record_, [outcome](Record& r) {
                if (r.outcome == Outcome::Open)
                    r.outcome = outcome;
            });
    }

    void addRecord(Record record) {
        record_ = std::make_shared<Record>(std::move(record));
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->records.push_back(record_);
        }
        state_->changed.notify_all();
    }

    void reject(Record record, int status) {
        record.status = status;
        record.outcome = Outcome::Rejected;
        addRecord(std::move(record));
        const std::string reason = Poco::Net::HTTPResponse::getReasonForStatus(
            static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
        const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (!sendAll(text.data(), text.size()))
            return;
        // Take in (a bounded amount of) what the client still sends, so that
        // closing does not reset the connection before it has read the answer.
        if (!endSending())
            return;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
        char drop[4096];
        for (std::size_t taken = 0; taken < MaxRequestBody;) {
            const int n = receive(drop, sizeof drop, deadline);
            if (n <= 0)
                break;
            taken += static_cast<std::size_t>(n);
        }
    }

    void serve() {
        Poco::Net::StreamSocket& sock = socket();
        sock.setNoDelay(true);
        sock.setSendTimeout(span(state_->options.ioTimeout));
        // The TLS layer waits for the rest of a handshake with the socket's
        // own time-out; without one it would give up at once.
        if (tls_)
            sock.setReceiveTimeout(span(state_->options.requestTimeout));
        const Clock::time_point deadline = Clock::now() + state_->options.requestTimeout;

        std::string head, rest;
        switch (readHead(head, rest, deadline)) {
        case HeadResult::Ok:
            break;
        case HeadResult::Empty:
            return;  // connected and left without a word: nothing to record
        case HeadResult::TooLarge:
            reject(Record{}, 431);
            return;
        case HeadResult::Timeout:
            reject(Record{}, 408);
            return;
        case HeadResult::Closed:
            reject(Record{}, 400);
            return;
        }

        Record record;
        record.tls = tls_;
        Poco::Net::HTTPRequest request;
        try {
            std::istringstream in(head);
            request.read(in);
        } catch (const Poco::Exception&) {
            reject(std::move(record), 400);
            return;
        }
        record.method = request.getMethod();
        record.target = request.getURI();
        record.version = request.getVersion();
        for (const auto& field : request)
            record.headers.emplace_back(field.first, field.second);

        // A request body is taken in and dropped, up to a bound.
        if (request.getChunkedTransferEncoding()) {
            reject(std::move(record), 411);
            return;
        }
        std::uint64_t bodyLength = 0;
        try {
            if (request.hasContentLength()) {
                const Poco::Int64 length = request.getContentLength64();
                if (length < 0)
                    throw Poco::SyntaxException("negative length");
                bodyLength = static_cast<std::uint64_t>(length);
            }
        } catch (const Poco::Exception&) {
            reject(std::move(record), 400);
            return;
        }
        if (bodyLength > MaxRequestBody) {
            reject(std::move(record), 413);
            return;
        }
        std::uint64_t have = std::min<std::uint64_t>(rest.size(), bodyLength);
        char drop[4096];
        while (have < bodyLength) {
            const int n = receive(drop, sizeof drop, deadline);
            if (n <= 0) {
                reject(std::move(record), n == -2 ? 408 : 400);
                return;
            }
            have += static_cast<std::uint64_t>(n);
        }
        record.requestBodyBytes = bodyLength;

        std::optional<Answer> answer = state_->answerFor(record.target);
        if (!answer) {
            answer = Answer::text(404, "not found\n");
            answer->headers.emplace_back("Content-Type", "text/plain");
        }
        respond(std::move(record), *answer, request.getMethod() == "HEAD");
    }

    void respond(Record record, const Answer& answer, bool headOnly) {
        BodySource source(answer);
        if (!source.ok()) {
            reject(std::move(record), 500);
            return;
        }
        record.status = answer.status;
        addRecord(std::move(record));

        const std::string httpOrigin = "http://127.0.0.1:" + std::to_string(state_->port);
        const std::string httpsOrigin = "https://127.0.0.1:" + std::to_string(state_->tlsPort);
        std::string reason = answer.reason;
        if (reason.empty())
            reason = Poco::Net::HTTPResponse::getReasonForStatus(
                static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
        for (const Header& h : answer.headers)
            out += h.first + ": " +
                   replaceAll(replaceAll(replaceAll(h.second, "{http-origin}", httpOrigin), "{https-origin}", httpsOrigin),
                              "{origin}", tls_ ? httpsOrigin : httpOrigin) +
                   "\r\n";
        switch (answer.length) {
        case LengthHeader::Exact:
            if (!answer.chunked)
                out += "Content-Length: " + std::to_string(source.size()) + "\r\n";
            break;
        case LengthHeader::Omit:
            break;
        case LengthHeader::Text:
            out += "Content-Length: " + answer.lengthText + "\r\n";
            break;
        }
        if (answer.chunked)
            out += "Transfer-Encoding: chunked\r\n";
        out += "Connection: close\r\n\r\n";
        if (!sendAll(out.data(), out.size())) {
            finish(Outcome::ClientGone);
            return;
        }
        if (!headOnly && !sendBody(answer, source))
            return;
        linger();
    }

    // Sends the body as scripted.  True when it was sent whole and the
    // connection should end normally; false when the connection has been
    // dealt with (client gone, held, reset).
    bool sendBody(const Answer& answer, const BodySource& source) {
        const std::uint64_t size = source.size();
        std::uint64_t limit = size;
        if (answer.stallAfter)
            limit = std::min(limit, *answer.stallAfter);
        if (answer.resetAfter)
            limit = std::min(limit, *answer.resetAfter);
        std::size_t piece = answer.chunked ? answer.chunkSize : SendBuffer;
        if (answer.trickleRate > 0)
            piece = static_cast<std::size_t>(std::max<std::uint64_t>(1, answer.trickleRate / 20));
        piece = std::min(piece, SendBuffer);

        std::vector<char> buffer(piece + 32);
        const Clock::time_point start = Clock::now();
        std::uint64_t sent = 0;
        while (sent < limit) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - sent));
            if (!source.read(sent, buffer.data(), n)) {
                finish(Outcome::ClientGone);
                return false;
            }
            bool ok;
            if (answer.chunked) {
                const std::string size = hex(n) + "\r\n";
                ok = sendAll(size.data(), size.size()) && sendAll(buffer.data(), n) && sendAll("\r\n", 2);
            } else {
                ok = sendAll(buffer.data(), n);
            }
            if (!ok) {
                finish(Outcome::ClientGone);
                return false;
            }
            sent += n;
            state_->update(record_, [sent](Record& r) { r.bodyBytesSent = sent; });
            if (answer.trickleRate > 0 && sent < limit) {
                const auto due = start + std::chrono::microseconds(sent * 1000000 / answer.trickleRate);
                if (state_->sleepUntil(due)) {
                    finish(Outcome::Stopped);
                    return false;
                }
            }
        }
        const bool resetHere = answer.resetAfter && *answer.resetAfter == limit &&
                               (!answer.stallAfter || *answer.resetAfter <= *answer.stallAfter);
        if (resetHere) {
            resetConnection();
            return false;
        }
        if (answer.stallAfter && *answer.stallAfter == limit) {
            hold();
            return false;
        }
        if (answer.chunked && !sendAll("0\r\n\r\n", 5)) {
            finish(Outcome::ClientGone);
            return false;
        }
        return true;
    }

    void resetConnection() {
        {
            // Under the lock, so that stop() never shuts down a socket that
            // is being closed here.
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->sockets.erase(&socket());
            try {
                socket().setLinger(true, 0);
                socket().close();
            } catch (const Poco::Exception&) {
            }
        }
        finish(Outcome::Reset);
    }

    // Keeps the connection open, sending nothing more, until the client goes
    // away or the server stops.
    void hold() {
        char drop[4096];
        for (;;) {
            const int n = receive(drop, sizeof drop, Clock::now() + std::chrono::hours(24 * 365));
            if (n > 0)
                continue;
            finish(state_->isStopping() ? Outcome::Stopped : Outcome::ClientGone);
            return;
        }
    }

    // The answer is out: signal the end of it and wait for the client to
    // close.  A reset from the client means it dropped data unread.
    void linger() {
        if (!endSending()) {
            finish(Outcome::ClientGone);
            return;
        }
        const Clock::time_point deadline = Clock::now() + state_->options.lingerTimeout;
        char drop[4096];
        for (;;) {
            const int n = receive(drop, sizeof drop, deadline);
            if (n > 0)
                continue;
            if (n == -1 && !state_->isStopping()) {
                finish(Outcome::ClientGone);
                return;
            }
            finish(Outcome::Completed);
            return;
        }
    }

    std::shared_ptr<PackageServer::State> state_;
    const bool tls_;
    std::shared_ptr<Record> record_;
};

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    ConnectionFactory(std::shared_ptr<PackageServer::State> state, bool tls) : state_(std::move(state)), tls_(tls) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new Connection(socket, state_, tls_);
    }

private:
    std::shared_ptr<PackageServer::State> state_;
    const bool tls_;
};

// The server side of TLS: the given certificate, TLS 1.2 or later, no
// client certificates.  The server never sends the TLS closing alert, so a
// scripted reset reaches the client as a bare TCP reset.
Poco::Net::Context::Ptr serverContext(const TlsIdentity& identity) {
    Poco::Net::initializeSSL();
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    params.cipherList = "DEFAULT";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    std::istringstream certificate(identity.certificate), key(identity.key);
    context->useCertificate(Poco::Crypto::X509Certificate(certificate));
    context->usePrivateKey(Poco::Crypto::EVPPKey(nullptr, &key));
    SSL_CTX_set_quiet_shutdown(context->sslContext(), 1);
    return context;
}

}  // namespace

// ---------------------------------------------------------------------------

Answer Answer::redirect(int status, std::optional<std::string> location) {
    Answer answer;
    answer.status = status;
    if (location)
        answer.headers.emplace_back("Location", *location);
    return answer;
}

Answer Answer::text(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

Answer Answer::generated(std::uint64_t size) {
    Answer answer;
    answer.generatedSize = size;
    return answer;
}

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Open:
        return "open";
    case Outcome::Completed:
        return "completed";
    case Outcome::ClientGone:
        return "client-gone";
    case Outcome::Reset:
        return "reset";
    case Outcome::Stopped:
        return "stopped";
    case Outcome::Rejected:
        return "rejected";
    }
    return "?";
}

std::optional<std::string> Record::header(const std::string& name) const {
    for (const Header& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return std::nullopt;
}

struct PackageServer::Runtime {
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::TCPServer> server;
    std::unique_ptr<Poco::Net::TCPServer> tlsServer;
};

PackageServer::PackageServer(Options options)
    : options_(options), state_(std::make_shared<State>()) {
    state_->options = options;
}

PackageServer::~PackageServer() {
    try {
        stop();
    } catch (...) {
    }
}

void PackageServer::start() {
    if (runtime_)
        return;
    Poco::Net::ServerSocket listener;
    listener.bind(Poco::Net::SocketAddress("127.0.0.1", options_.port), true, false);
    listener.listen(64);
    std::optional<Poco::Net::SecureServerSocket> tlsListener;
    if (options_.tls) {
        tlsListener.emplace(serverContext(*options_.tls));
        tlsListener->bind(Poco::Net::SocketAddress("127.0.0.1", options_.tlsPort), true, false);
        tlsListener->listen(64);
    }
    auto runtime = std::make_unique<Runtime>();
    const int capacity = static_cast<int>(std::max<std::size_t>(2, options_.maxConnections));
    runtime->pool = std::make_unique<Poco::ThreadPool>("packageserver", 2, capacity);
    Poco::Net::TCPServerParams::Ptr params = new Poco::Net::TCPServerParams;
    params->setMaxThreads(capacity);
    params->setMaxQueued(capacity);
    // Idle dispatcher threads look for the stop request this often; with the
    // default (10 s) stopping could wait that long for one of them.
    params->setThreadIdleTime(Poco::Timespan(0, 100000));
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = false;
        state_->port = listener.address().port();
        state_->tlsPort = tlsListener ? tlsListener->address().port() : 0;
    }
    runtime->server = std::make_unique<Poco::Net::TCPServer>(
        new ConnectionFactory(state_, false), *runtime->pool, listener, params);
    runtime->server->start();
    if (tlsListener) {
        runtime->tlsServer = std::make_unique<Poco::Net::TCPServer>(
            new ConnectionFactory(state_, true), *runtime->pool, *tlsListener, params);
        runtime->tlsServer->start();
    }
    runtime_ = std::move(runtime);
}

void PackageServer::stop() {
    if (!runtime_)
        return;
    runtime_->server->stop();
    if (runtime_->tlsServer)
        runtime_->tlsServer->stop();
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        // Wake every connection blocked on its socket: the plain socket
        // only, since the TLS state belongs to the connection's thread.
        for (Poco::Net::StreamSocket* socket : state_->sockets)
            ::shutdown(socket->impl()->sockfd(), SHUT_RDWR);
        state_->changed.notify_all();
        state_->changed.wait(lock, [this] { return state_->active == 0; });
    }
    runtime_->pool->joinAll();
    runtime_->server.reset();
    runtime_->tlsServer.reset();
    runtime_->pool.reset();
    runtime_.reset();
}

std::uint16_t PackageServer::port() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->port;
}

std::string PackageServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::uint16_t PackageServer::tlsPort() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tlsPort;
}

std::string PackageServer::httpsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tlsPort()) + path;
}

void PackageServer::setRoute(const std::string& path, Answer answer) {
    setRoute(path, std::vector<Answer>{std::move(answer)});
}

void PackageServer::setRoute(const std::string& path, std::vector<Answer> sequence) {
    if (sequence.empty())
        throw std::invalid_argument("empty answer sequence");
    for (const Answer& answer : sequence)
        checkAnswer(answer);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->routes[path] = std::move(sequence);
    state_->hits[path] = 0;
}

void PackageServer::clearRoutes() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->routes.clear();
    state_->hits.clear();
}

std::vector<Record> PackageServer::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<Record> copy;
    copy.reserve(state_->records.size());
    for (const auto& record : state_->records)
        copy.push_back(*record);
    return copy;
}

void PackageServer::clearRequests() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->records.clear();
}

bool PackageServer::waitFor(const std::function<bool(const std::vector<Record>&)>& done,
                            std::chrono::milliseconds timeout) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        std::vector<Record> copy;
        copy.reserve(state_->records.size());
        for (const auto& record : state_->records)
            copy.push_back(*record);
        if (done(copy))
            return true;
        if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look after the deadline.
            copy.clear();
            for (const auto& record : state_->records)
                copy.push_back(*record);
            return done(copy);
        }
    }
}

bool PackageServer::waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor(
        [count](const std::vector<Record>& records) {
            return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                          [](const Record& r) { return r.finished(); })) >= count;
        },
        timeout);
}

void PackageServer::fillPattern(std::uint64_t offset, char* out, std::size_t size) {
    // Repeats only every 256 MiB, so a lost, repeated or reordered block
    // of a transfer shows.
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t x = offset + i;
        out[i] = static_cast<char>(((x * 2654435761u) >> 13) ^ (x >> 20));
    }
}

std::string PackageServer::pattern(std::uint64_t offset, std::size_t size) {
    std::string text(size, '\0');
    fillPattern(offset, text.data(), size);
    return text;
}

}  // namespace packageserver
