// The download client over TLS against the packageserver's TLS port, with
// certificates from a test authority that only this process trusts.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "download/HttpClient.h"
#include "tests/download/ReadBody.h"
#include "tests/download/TrustedAuthority.h"
#include "tools/packageserver/PackageServer.h"

using namespace download;
using packageserver::Answer;
using packageserver::Outcome;
using packageserver::PackageServer;
using packageserver::Record;

namespace {

constexpr auto Long = std::chrono::seconds(60);
const std::string Referer = "https://referer.test/";

// The test authority of this process, trusted alone (made once: the client
// reads the trusted paths at its first connection).
const packageserver::TestAuthority& authority() {
    struct Trusted {
        Trusted() {
            char pattern[] = "/tmp/kestro-https-test-XXXXXX";
            if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
            folder = pattern;
            testing_tls::TrustOnly(authority, folder);
        }
        ~Trusted() {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
        packageserver::TestAuthority authority;
        std::filesystem::path folder;
    };
    static const Trusted trusted;
    return trusted.authority;
}

std::unique_ptr<PackageServer> startTlsServer() {
    packageserver::Options options;
    options.tls = authority().issue(packageserver::LoopbackHosts);
    auto server = std::make_unique<PackageServer>(options);
    server->start();
    return server;
}

class HttpsClientTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }

    std::unique_ptr<PackageServer> server = startTlsServer();
    std::unique_ptr<PackageServer> other = startTlsServer();
};

constexpr std::uint64_t BigSize = 64ull << 20;

TEST_F(HttpsClientTest, TwoGetsOverTlsAndTheProbeLeavesAfterTheHead) {
    server->setRoute("/Kestro.ipa", Answer::generated(BigSize));
    std::string url = server->httpsUrl("/Kestro.ipa");
    {
        Poco::SharedPtr<HttpClient> client = connectDownload(url, Referer);
        ASSERT_TRUE(client);
        EXPECT_TRUE(client->secure());
        EXPECT_EQ(client->info.contentLength, static_cast<std::int64_t>(BigSize));
        const std::string body = readBody(*client);
        ASSERT_EQ(body.size(), BigSize);
        EXPECT_TRUE(body == PackageServer::pattern(0, BigSize));
        client->abort();
    }
    ASSERT_TRUE(server->waitForFinished(2, Long));
    const auto records = server->requests();
    ASSERT_EQ(records.size(), 2u);
    for (const Record& r : records) {
        EXPECT_TRUE(r.tls);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server->tlsPort()));
        EXPECT_EQ(r.header("User-Agent"), "kestro TL");
        EXPECT_EQ(r.header("referer"), Referer);
    }
    EXPECT_EQ(records[0].outcome, Outcome::ClientGone);
    EXPECT_LT(records[0].bodyBytesSent, BigSize);
    EXPECT_EQ(records[1].outcome, Outcome::Completed);
    EXPECT_EQ(records[1].bodyBytesSent, BigSize);
}

// Redirects may stay on https or move up to it, never down from it.
TEST_F(HttpsClientTest, RedirectsNeverLeaveHttps) {
    other->setRoute("/final", Answer::text(200, "the package"));
    server->setRoute("/final", Answer::text(200, "the package"));
    const std::string otherTls = std::to_string(other->tlsPort());
    const struct {
        const char* name;
        std::string start;
        std::string location;
        std::string reached;  // empty: the download fails
    } cases[] = {
        {"https to https on another port", server->httpsUrl("/start"), other->httpsUrl("/final"),
         other->httpsUrl("/final")},
        {"https to a path", server->httpsUrl("/start"), "/final", server->httpsUrl("/final")},
        {"https to //host:port/path", server->httpsUrl("/start"), "//127.0.0.1:" + otherTls + "/final",
         other->httpsUrl("/final")},
        {"http to https", server->url("/start"), other->httpsUrl("/final"), other->httpsUrl("/final")},
        {"https to http", server->httpsUrl("/start"), other->url("/final"), ""},
        {"https to http on the same port", server->httpsUrl("/start"), "http://127.0.0.1:" + otherTls + "/final", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->setRoute("/start", Answer::redirect(302, c.location));
        other->clearRequests();
        std::string url = c.start;
        Poco::SharedPtr<HttpClient> client = connectDownload(url, Referer);
        std::string direct = c.start;
        Poco::SharedPtr<HttpClient> opened = openResource(direct, Referer);
        if (c.reached.empty()) {
            EXPECT_FALSE(client);
            EXPECT_FALSE(opened);
            // Nothing went out to the refused address.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(other->requests().empty());
        } else {
            ASSERT_TRUE(client);
            EXPECT_EQ(url, c.reached);
            EXPECT_EQ(readBody(*client), "the package");
            EXPECT_TRUE(opened);
        }
    }
}

// The job cuts off a stopped download's read from another thread; over TLS
// that must end the read without touching the reader's TLS state.
TEST_F(HttpsClientTest, InterruptEndsAReadThatAnotherThreadIsBlockedIn) {
    Answer stalled = Answer::generated(1 << 20);
    stalled.stallAfter = 100000;
    server->setRoute("/stalled", {Answer::generated(1 << 20), stalled});
    std::string url = server->httpsUrl("/stalled");
    Poco::SharedPtr<HttpClient> client = connectDownload(url, Referer);
    ASSERT_TRUE(client);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        client->interrupt();
    });
    const std::string body = readBody(*client);
    stopper.join();
    EXPECT_GT(body.size(), 0u);
    EXPECT_LE(body.size(), 100000u);  // reads of whole chunks may leave the last part unread
    EXPECT_TRUE(body == PackageServer::pattern(0, body.size()));
    EXPECT_TRUE(client->responseStream().fail());
}

}  // namespace
