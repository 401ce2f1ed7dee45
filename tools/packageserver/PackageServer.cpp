// The server itself: its listeners (plain and TLS), starting and stopping,
// the routes it is scripted with and the records it keeps.  Connections are
// served in Connection.cpp.
#include "tools/packageserver/PackageServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <strings.h>

#include <openssl/ssl.h>

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>

#include "tools/packageserver/Connection.h"
#include "tools/packageserver/ServerState.h"

namespace packageserver {

namespace {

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
        state_->served.clear();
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

}  // namespace packageserver
