// The scripted behaviours of the package server, seen by a bare TCP client.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <Poco/Exception.h>

#include "RawClient.h"
#include "tools/packageserver/PackageServer.h"

using namespace packageserver;
using namespace std::chrono_literals;

namespace {

constexpr auto Long = std::chrono::seconds(60);

class PackageServerTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    // One GET on a fresh connection, read to the end.
    rawclient::Response fetch(const std::string& target) {
        rawclient::Connection c(server.port());
        EXPECT_TRUE(c.connected());
        c.send(rawclient::get(target));
        return rawclient::parse(c.receiveAll());
    }

    Record onlyRecord() {
        EXPECT_TRUE(server.waitForFinished(1, Long));
        const auto records = server.requests();
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? Record{} : records.front();
    }

    PackageServer server;
};

struct FramingCase {
    const char* name;
    Answer answer;
    int status;
    std::string contentLength;  // "<none>" when absent
    std::string body;           // as it arrives (decoded when chunked)
};

Answer withLength(Answer answer, LengthHeader length, std::string text = "") {
    answer.length = length;
    answer.lengthText = std::move(text);
    return answer;
}

Answer chunked(std::string body, std::size_t chunkSize) {
    Answer answer = Answer::text(200, std::move(body));
    answer.chunked = true;
    answer.chunkSize = chunkSize;
    return answer;
}

TEST_F(PackageServerTest, StatusLengthAndFramingAsScripted) {
    Answer teapot = Answer::text(418, "short and stout");
    Answer odd = Answer::text(599, "");
    odd.reason = "Whatever Happened";
    const FramingCase cases[] = {
        {"exact", Answer::text(200, "0123456789"), 200, "10", "0123456789"},
        {"close-delimited", withLength(Answer::text(200, "0123456789"), LengthHeader::Omit), 200, "<none>",
         "0123456789"},
        {"non-numeric", withLength(Answer::text(200, "0123456789"), LengthHeader::Text, "ten"), 200, "ten",
         "0123456789"},
        {"announces more", withLength(Answer::text(200, "0123456789"), LengthHeader::Text, "100"), 200, "100",
         "0123456789"},
        {"announces less", withLength(Answer::text(200, "0123456789"), LengthHeader::Text, "3"), 200, "3",
         "0123456789"},
        {"chunked", chunked("0123456789abcdefghij", 7), 200, "<none>", "0123456789abcdefghij"},
        {"any status", teapot, 418, "15", "short and stout"},
        {"unknown status", odd, 599, "0", ""},
        {"generated", Answer::generated(100000), 200, "100000", PackageServer::pattern(0, 100000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setRoute("/x", c.answer);
        const auto response = fetch("/x");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Content-Length"), c.contentLength);
        EXPECT_EQ(response.header("Connection"), "close");
        if (c.answer.chunked) {
            EXPECT_EQ(response.header("Transfer-Encoding"), "chunked");
            EXPECT_EQ(rawclient::unchunk(response.body), c.body);
        } else {
            EXPECT_EQ(response.body, c.body);
        }
    }
    server.setRoute("/x", odd);
    EXPECT_NE(fetch("/x").head.find("599 Whatever Happened"), std::string::npos);
}

// The generated body is made a MiB at a time: every byte, also across a MiB
// edge and far past 4 GiB, is the one its offset gives.
TEST(PackageServerPattern, EveryByteIsTheOneItsOffsetGives) {
    const std::uint64_t starts[] = {0, (1u << 20) - 5, (256u << 20) - 7, (5ull << 30) + (3u << 20) - 1};
    for (const std::uint64_t start : starts) {
        SCOPED_TRACE(start);
        const std::string bytes = PackageServer::pattern(start, (2u << 20) + 11);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::uint64_t x = start + i;
            wrong += bytes[i] != static_cast<char>(((x * 2654435761u) >> 13) ^ (x >> 20));
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(PackageServerTest, RedirectsCarryLocationWithOriginFilledIn) {
    server.setRoute("/abs", Answer::redirect(301, "{origin}/target"));
    server.setRoute("/rel", Answer::redirect(307, "../target?x=1"));
    server.setRoute("/none", Answer::redirect(302, std::nullopt));

    auto abs = fetch("/abs");
    EXPECT_EQ(abs.status, 301);
    EXPECT_EQ(abs.header("Location"), server.url("/target"));
    auto rel = fetch("/rel");
    EXPECT_EQ(rel.status, 307);
    EXPECT_EQ(rel.header("Location"), "../target?x=1");
    auto none = fetch("/none");
    EXPECT_EQ(none.status, 302);
    EXPECT_EQ(none.header("Location"), "<none>");
}

TEST_F(PackageServerTest, SequenceAnswersInOrderThenRepeatsTheLast) {
    server.setRoute("/seq", {Answer::text(200, "first"), Answer::text(404, "second")});
    server.setRoute("/other", Answer::text(200, "other"));
    EXPECT_EQ(fetch("/seq").body, "first");
    EXPECT_EQ(fetch("/other").body, "other");  // other paths count on their own
    EXPECT_EQ(fetch("/seq").status, 404);
    EXPECT_EQ(fetch("/seq").status, 404);
    server.setRoute("/seq", {Answer::text(200, "again")});  // resets the count
    EXPECT_EQ(fetch("/seq").body, "again");
}

TEST_F(PackageServerTest, RoutesMatchWholeTargetFirstThenPath) {
    server.setRoute("/p", Answer::text(200, "path"));
    server.setRoute("/p?v=2", Answer::text(200, "exact"));
    EXPECT_EQ(fetch("/p?v=1").body, "path");
    EXPECT_EQ(fetch("/p?v=2").body, "exact");
    EXPECT_EQ(fetch("/q").status, 404);
}

TEST_F(PackageServerTest, RecordsRequestLineHeadersInOrderAndRequestBody) {
    server.setRoute("/r", Answer::text(200, "ok"));
    rawclient::Connection c(server.port());
    c.send("POST /r?a=b HTTP/1.0\r\nUser-Agent: test agent\r\nreferer: http://ref/\r\n"
           "X-Dup: 1\r\nX-Dup: 2\r\nContent-Length: 5\r\n\r\nhello");
    const auto response = rawclient::parse(c.receiveAll());
    EXPECT_EQ(response.body, "ok");
    c.close();
    const Record r = onlyRecord();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/r?a=b");
    EXPECT_EQ(r.version, "HTTP/1.0");
    const std::vector<Header> expected = {{"User-Agent", "test agent"}, {"referer", "http://ref/"},
                                          {"X-Dup", "1"},           {"X-Dup", "2"},
                                          {"Content-Length", "5"}};
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(r.header("REFERER"), "http://ref/");
    EXPECT_EQ(r.requestBodyBytes, 5u);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.bodyBytesSent, 2u);
    EXPECT_EQ(r.outcome, Outcome::Completed);
}

// The body of a large answer cannot all sit in the socket buffers, so a
// client that leaves after the head leaves most of it unsent.
TEST_F(PackageServerTest, CountsBodyBytesSentBeforeTheClientLeaves) {
    const std::uint64_t size = 64ull << 20;
    server.setRoute("/big", Answer::generated(size));
    {
        rawclient::Connection c(server.port());
        c.send(rawclient::get("/big"));
        const auto start = rawclient::parse(c.receive(4096, Long));
        EXPECT_EQ(start.status, 200);
    }  // closed with data unread
    Record left = onlyRecord();
    EXPECT_EQ(left.outcome, Outcome::ClientGone);
    EXPECT_LT(left.bodyBytesSent, size);

    server.clearRequests();
    {
        rawclient::Connection c(server.port());
        c.send(rawclient::get("/big"));
        const auto whole = rawclient::parse(c.receiveAll());
        ASSERT_EQ(whole.body.size(), size);
        EXPECT_TRUE(whole.body == PackageServer::pattern(0, size));
    }
    Record whole = onlyRecord();
    EXPECT_EQ(whole.outcome, Outcome::Completed);
    EXPECT_EQ(whole.bodyBytesSent, size);
}

TEST_F(PackageServerTest, AnnouncesLengthsAbove4GiBWithoutHoldingTheBody) {
    server.setRoute("/huge", Answer::generated(5000000000ull));
    rawclient::Connection c(server.port());
    c.send(rawclient::get("/huge"));
    std::string raw = c.receive(1 << 20, Long);
    raw += c.receive((1 << 20) - raw.size() + raw.find("\r\n\r\n") + 4, Long);
    const auto response = rawclient::parse(raw);
    EXPECT_EQ(response.header("Content-Length"), "5000000000");
    EXPECT_TRUE(response.body == PackageServer::pattern(0, response.body.size()));
    EXPECT_GE(response.body.size(), 1u << 20);
}

TEST_F(PackageServerTest, StallHoldsTheConnectionAfterNBytesUntilTheClientLeaves) {
    Answer answer = Answer::generated(10000);
    answer.stallAfter = 1000;
    server.setRoute("/stall", answer);
    auto c = std::make_unique<rawclient::Connection>(server.port());
    c->send(rawclient::get("/stall"));
    ASSERT_TRUE(server.waitFor([](const std::vector<Record>& r) { return !r.empty() && r[0].bodyBytesSent == 1000; },
                               Long));
    std::string raw;
    do
        raw += c->receive(1 << 16, 200ms);
    while (!c->quietFor(200ms));
    const auto response = rawclient::parse(raw);
    EXPECT_EQ(response.header("Content-Length"), "10000");
    EXPECT_EQ(response.body, PackageServer::pattern(0, 1000));
    EXPECT_TRUE(c->quietFor(300ms));  // held open, nothing more
    EXPECT_FALSE(c->peerClosed());
    EXPECT_EQ(server.requests().at(0).outcome, Outcome::Open);

    c.reset();
    const Record r = onlyRecord();
    EXPECT_EQ(r.outcome, Outcome::ClientGone);
    EXPECT_EQ(r.bodyBytesSent, 1000u);
}

TEST_F(PackageServerTest, ChunkedStallSendsWholeChunksAndNoTerminator) {
    Answer answer = chunked(PackageServer::pattern(0, 5000), 400);
    answer.stallAfter = 1000;
    server.setRoute("/cs", answer);
    rawclient::Connection c(server.port());
    c.send(rawclient::get("/cs"));
    ASSERT_TRUE(server.waitFor([](const std::vector<Record>& r) { return !r.empty() && r[0].bodyBytesSent == 1000; },
                               Long));
    std::string raw;
    do
        raw += c.receive(1 << 16, 200ms);
    while (!c.quietFor(200ms));
    const auto response = rawclient::parse(raw);
    EXPECT_EQ(response.body, "190\r\n" + PackageServer::pattern(0, 400) + "\r\n190\r\n" +
                                 PackageServer::pattern(400, 400) + "\r\nc8\r\n" +
                                 PackageServer::pattern(800, 200) + "\r\n");
}

TEST_F(PackageServerTest, ResetAfterNBytesResetsTheConnection) {
    Answer answer = Answer::generated(100000);
    answer.resetAfter = 1000;
    server.setRoute("/reset", answer);
    rawclient::Connection c(server.port());
    c.send(rawclient::get("/reset"));
    const Record r = onlyRecord();
    EXPECT_EQ(r.outcome, Outcome::Reset);
    EXPECT_EQ(r.bodyBytesSent, 1000u);
    const auto response = rawclient::parse(c.receiveAll());
    EXPECT_LE(response.body.size(), 1000u);
    EXPECT_EQ(c.error(), ECONNRESET);
}

TEST_F(PackageServerTest, TrickleSpreadsTheBodyOverTime) {
    Answer answer = Answer::generated(2000);
    answer.trickleRate = 4000;  // bytes per second: at least half a second in all
    server.setRoute("/slow", answer);
    rawclient::Connection c(server.port());
    const auto start = std::chrono::steady_clock::now();
    c.send(rawclient::get("/slow"));
    const auto response = rawclient::parse(c.receiveAll());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.body, PackageServer::pattern(0, 2000));
    EXPECT_GE(elapsed, 400ms);
    EXPECT_GE(c.receiveCalls(), 5);
}

TEST_F(PackageServerTest, FileAnswersServeTheFileAndAMissingFileIs500) {
    char path[] = "/tmp/packageserver-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content = PackageServer::pattern(7, 300000);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    Answer file;
    file.file = path;
    server.setRoute("/f", file);
    EXPECT_TRUE(fetch("/f").body == content);
    unlink(path);
    EXPECT_EQ(fetch("/f").status, 500);
}

TEST(PackageServerLimits, RejectsOversizedOrSlowRequestsWithoutDisturbingOthers) {
    Options options;
    options.requestTimeout = 500ms;
    PackageServer server(options);
    server.start();
    server.setRoute("/ok", Answer::text(200, "fine"));

    // A client that never finishes its request head.
    rawclient::Connection slow(server.port());
    slow.send("GET /ok HTTP/1.1\r\nHost: x\r\n");
    // Another whose head is too large.
    rawclient::Connection big(server.port());
    big.send("GET /ok HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
    // Meanwhile a well-behaved client is served.
    rawclient::Connection good(server.port());
    good.send(rawclient::get("/ok"));
    EXPECT_EQ(rawclient::parse(good.receiveAll()).body, "fine");
    good.close();

    EXPECT_EQ(rawclient::parse(big.receiveAll()).status, 431);
    EXPECT_EQ(rawclient::parse(slow.receiveAll()).status, 408);
    rawclient::Connection garbage(server.port());
    garbage.send("\x01\x02 nonsense\r\n\r\n");
    EXPECT_EQ(rawclient::parse(garbage.receiveAll()).status, 400);

    ASSERT_TRUE(server.waitForFinished(4, Long));
    int rejected = 0;
    for (const Record& r : server.requests())
        rejected += r.outcome == Outcome::Rejected;
    EXPECT_EQ(rejected, 3);
}

TEST(PackageServerLifecycle, StopEndsHeldConnectionsAndPortsAreEphemeralAndExclusive) {
    PackageServer a;
    a.start();
    PackageServer b;
    b.start();
    EXPECT_NE(a.port(), 0);
    EXPECT_NE(a.port(), b.port());

    Options taken;
    taken.port = a.port();
    PackageServer clash(taken);
    EXPECT_THROW(clash.start(), Poco::Exception);

    Answer answer = Answer::generated(1000);
    answer.stallAfter = 10;
    a.setRoute("/held", answer);
    rawclient::Connection c(a.port());
    c.send(rawclient::get("/held"));
    ASSERT_TRUE(a.waitFor([](const std::vector<Record>& r) { return !r.empty() && r[0].bodyBytesSent == 10; }, Long));
    a.stop();
    EXPECT_EQ(a.requests().at(0).outcome, Outcome::Stopped);
    c.receiveAll();
    EXPECT_TRUE(c.peerClosed() || c.error() != 0);
    rawclient::Connection after(a.port());
    EXPECT_FALSE(after.connected());
}

TEST(PackageServerRoutes, RejectsHeadersThatWouldSplitTheAnswer) {
    PackageServer server;
    Answer bad = Answer::text(200, "x");
    bad.headers.emplace_back("X-Evil", "a\r\nSet-Cookie: b");
    EXPECT_THROW(server.setRoute("/x", bad), std::invalid_argument);
    EXPECT_THROW(server.setRoute("/x", std::vector<Answer>{}), std::invalid_argument);
}

}  // namespace
