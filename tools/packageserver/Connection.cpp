// Serving one connection, from the request to how the connection ended.
#include "tools/packageserver/Connection.h"

#include <sys/socket.h>

#include <cstdio>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include "tools/packageserver/BodySource.h"

namespace packageserver {

namespace {

constexpr std::size_t MaxRequestHead = 64 * 1024;
constexpr std::uint64_t MaxRequestBody = 1024 * 1024;
constexpr std::size_t SendBuffer = 64 * 1024;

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
            // Closed now but released in stop(): the accept thread may still
            // hold a reference, dropped inside libPocoNet where a thread
            // sanitizer cannot see the count, so the last release comes
            // after that thread has been joined.
            sock.close();
            state_->served.push_back(sock);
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

}  // namespace

Poco::Net::TCPServerConnection* ConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket) {
    return new Connection(socket, state_, tls_);
}

}  // namespace packageserver
