#include "platform/urlsession/URLSession.h"
#include "platform/urlsession/SocketMark.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/TcpProbe.h"
#include "tools/testservers/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tw::platform::URLErrorCode;
using tw::platform::URLRequest;
using tw::platform::URLResult;
using tw::platform::URLSession;
using tw::platform::URLSessionConfiguration;
using tw::testservers::HttpsTestServer;
using tw::testservers::Reply;

namespace {

class URLSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.lastError(); }

    URLSessionConfiguration trusting() const {
        URLSessionConfiguration c;
        c.caFile = server.caFile();
        return c;
    }

    URLRequest get(const std::string& path) const {
        URLRequest r;
        r.url = server.baseURL() + path;
        r.timeout = 5s;
        return r;
    }

    HttpsTestServer server;
};

} // namespace

TEST_F(URLSessionTest, GetDeliversStatusHeadersAndBodyOnAWorkerThread) {
    Reply reply{200, "{\"ok\":true}"};
    reply.headers.emplace_back("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT");
    server.setReply("/location.php", reply);
    URLSession session(trusting());

    URLRequest request = get("/location.php?ip=203.0.113.9&fmt=json");
    request.headers.emplace_back("API-ID", "tarnwick");
    std::promise<std::pair<URLResult, std::thread::id>> done;
    session.dataTask(request, [&](URLResult r) { done.set_value({std::move(r), std::this_thread::get_id()}); });
    auto [result, thread] = done.get_future().get();

    ASSERT_TRUE(result) << result.error().description;
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(result->statusCode, 200);
    EXPECT_EQ(result->body, "{\"ok\":true}");
    EXPECT_EQ(result->header("last-modified"), "Tue, 01 Dec 2026 10:00:00 GMT");

    auto got = server.requests("/location.php");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/location.php?ip=203.0.113.9&fmt=json");
    EXPECT_EQ(got[0].header("API-ID"), "tarnwick");
}

TEST_F(URLSessionTest, PostSendsTheBodyAndTheCallersHeadersOnly) {
    server.setReply("/common/collect_event.php", Reply{200, ""});
    URLSession session(trusting());
    URLRequest request = get("/common/collect_event.php");
    request.method = "POST";
    request.body = std::string(3000, 'x'); // past the size where a client might ask "Expect: 100-continue"
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Basic dGFybndpY2s6bW92dTdzZWw="}};

    auto result = session.send(request);
    ASSERT_TRUE(result) << result.error().description;
    auto got = server.requests("/common/collect_event.php");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, request.body);
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("Authorization"), "Basic dGFybndpY2s6bW92dTdzZWw=");
    EXPECT_FALSE(got[0].header("Expect"));
}

TEST_F(URLSessionTest, FailuresAreClassified) {
    server.setReply("/slow", [] {
        Reply r{200, "late"};
        r.delay = 4s;
        return r;
    }());
    server.setReply("/big", Reply{200, std::string(5000, 'b')});

    auto otherCA = tw::testservers::TestCertificate::createTemporary();
    ASSERT_TRUE(otherCA);
    URLSessionConfiguration wrongCA;
    wrongCA.caFile = otherCA->caFile();
    URLSessionConfiguration systemCAs; // the system bundle does not know the test CA
    URLSessionConfiguration smallCap = trusting();
    smallCap.maxBodyBytes = 1000;

    struct Case {
        const char* name;
        URLSessionConfiguration configuration;
        std::string url;
        std::chrono::milliseconds timeout;
        URLErrorCode want;
    };
    const std::string refused = "https://127.0.0.1:" + std::to_string(tw::testing::closedLoopbackPort()) + "/x";
    Case cases[] = {
        {"untrusted CA", wrongCA, server.baseURL() + "/x", 5s, URLErrorCode::tlsFailure},
        {"system CAs only", systemCAs, server.baseURL() + "/x", 5s, URLErrorCode::tlsFailure},
        {"plain http", trusting(), "http://127.0.0.1:" + std::to_string(server.port()) + "/x", 5s,
         URLErrorCode::invalidURL},
        {"not a URL", trusting(), "https://exa mple.invalid:99999999/", 5s, URLErrorCode::invalidURL},
        {"refused", trusting(), refused, 5s, URLErrorCode::cannotConnect},
        {"no answer within the idle timeout", trusting(), server.baseURL() + "/slow", 1s, URLErrorCode::timedOut},
        {"body over the cap", smallCap, server.baseURL() + "/big", 5s, URLErrorCode::bodyTooLarge},
    };
    for (const auto& c : cases) {
        URLSession session(c.configuration);
        URLRequest r;
        r.url = c.url;
        r.timeout = c.timeout;
        auto result = session.send(r);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, c.want) << c.name << ": " << result.error().description;
        EXPECT_FALSE(result.error().description.empty()) << c.name;
    }
}

// A peer that sends a byte now and then is never idle: only the request's deadline ends it. An answer that
// trickles in whole within the deadline is delivered as usual.
TEST_F(URLSessionTest, TheDeadlineEndsAnAnswerThatKeepsTrickling) {
    Reply endless{200, std::string(100000, 't')};
    endless.trickle = 100ms;
    server.setReply("/trickle", endless);
    Reply brief{200, "short"};
    brief.trickle = 10ms;
    server.setReply("/brief", brief);
    URLSession session(trusting());

    URLRequest r = get("/trickle");
    r.timeout = 5s;
    r.deadline = 1s;
    auto result = session.send(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, URLErrorCode::timedOut) << result.error().description;

    URLRequest ok = get("/brief");
    ok.deadline = 30s;
    auto whole = session.send(ok);
    ASSERT_TRUE(whole) << whole.error().description;
    EXPECT_EQ(whole->body, "short");
}

TEST_F(URLSessionTest, NonSuccessStatusIsAnAnswerNotAnError) {
    URLSession session(trusting());
    auto result = session.send(get("/nothing-here"));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->statusCode, 404);
}

TEST_F(URLSessionTest, ManyRequestsAtOnceAllComplete) {
    server.setReply("/n", Reply{200, "n"});
    URLSessionConfiguration c = trusting();
    c.maxConcurrentTransfers = 4;
    URLSession session(c);
    constexpr int kCount = 40;
    std::atomic<int> ok{0}, done{0};
    std::promise<void> all;
    for (int i = 0; i < kCount; ++i) {
        session.dataTask(get("/n"), [&](URLResult r) {
            if (r && r->statusCode == 200) ++ok;
            if (++done == kCount) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ok.load(), kCount);
}

TEST_F(URLSessionTest, ClosingTheSessionCancelsWhatIsInFlight) {
    server.setReply("/slow", [] {
        Reply r{200, "late"};
        r.delay = 10s;
        return r;
    }());
    std::promise<URLResult> done;
    {
        URLSession session(trusting());
        session.dataTask(get("/slow"), [&](URLResult r) { done.set_value(std::move(r)); });
        ASSERT_TRUE(server.waitForRequests(1, 5s, "/slow"));
    }
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "the completion must have run by now";
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, URLErrorCode::cancelled);
}

namespace {

/// An answer the server holds until the test releases it (or 20 s pass, so that a failing test ends).
Reply held() {
    Reply r{200, "late"};
    r.holdAtMost = 20s;
    return r;
}

} // namespace

// A held transfer and one waiting for its turn both end with `cancelled`, each completion once; the held one
// ends while the server still holds its answer, the waiting one never goes out, and the session goes on.
TEST_F(URLSessionTest, CancelAllEndsRunningAndWaitingTransfersAndTheSessionCarriesOn) {
    server.setReply("/held", held());
    server.setReply("/ok", Reply{200, "ok"});
    URLSessionConfiguration c = trusting();
    c.maxConcurrentTransfers = 1;
    URLSession session(c);

    auto running = std::async(std::launch::async, [&] { return session.send(get("/held")); });
    ASSERT_TRUE(server.waitForHeld(1, 5s));
    std::atomic<int> waitingRuns{0};
    std::promise<URLResult> waitingDone;
    session.dataTask(get("/ok"), [&](URLResult r) {
        if (++waitingRuns == 1) waitingDone.set_value(std::move(r));
    });

    session.cancelAll();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "send() must return once cancelled";
    auto waitingFuture = waitingDone.get_future();
    ASSERT_EQ(waitingFuture.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server.heldCount(), 1u) << "the transfer ended while the server still held its answer";

    auto first = running.get();
    auto second = waitingFuture.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, URLErrorCode::cancelled) << first.error().description;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, URLErrorCode::cancelled) << second.error().description;
    EXPECT_EQ(server.requestCount("/ok"), 0u) << "a transfer waiting for its turn never goes out";

    // The session serves new requests; completions run in order, so the cancelled one has run only once.
    auto after = session.send(get("/ok"));
    ASSERT_TRUE(after) << after.error().description;
    EXPECT_EQ(after->body, "ok");
    EXPECT_EQ(waitingRuns.load(), 1);
    server.release();
}

// cancel() ends the one transfer it names, running or waiting for its turn, and leaves the others alone; a
// cancel after the end changes nothing.
TEST_F(URLSessionTest, CancelEndsOnlyTheTransferItNames) {
    server.setReply("/held", held());
    server.setReply("/ok", Reply{200, "ok"});
    URLSessionConfiguration c = trusting();
    c.maxConcurrentTransfers = 1;
    URLSession session(c);

    struct Outcome {
        std::promise<URLResult> promise;
        std::atomic<int> runs{0};
        tw::platform::URLCompletion completion() {
            return [this](URLResult r) {
                if (++runs == 1) promise.set_value(std::move(r));
            };
        }
    } heldOne, waitingOne, keptOne;
    const auto heldId = session.dataTask(get("/held"), heldOne.completion());
    ASSERT_TRUE(server.waitForHeld(1, 5s));
    const auto waitingId = session.dataTask(get("/ok"), waitingOne.completion());
    session.dataTask(get("/ok"), keptOne.completion());
    EXPECT_NE(heldId, waitingId);

    session.cancel(waitingId);
    session.cancel(heldId);
    auto heldFuture = heldOne.promise.get_future();
    auto waitingFuture = waitingOne.promise.get_future();
    auto keptFuture = keptOne.promise.get_future();
    ASSERT_EQ(heldFuture.wait_for(5s), std::future_status::ready) << "the held transfer was not ended";
    ASSERT_EQ(waitingFuture.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(keptFuture.wait_for(5s), std::future_status::ready) << "the transfer not named did not go on";
    EXPECT_EQ(server.heldCount(), 1u) << "the transfer ended while the server still held its answer";

    auto first = heldFuture.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, URLErrorCode::cancelled);
    auto second = waitingFuture.get();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, URLErrorCode::cancelled);
    auto kept = keptFuture.get();
    ASSERT_TRUE(kept) << kept.error().description;
    EXPECT_EQ(kept->body, "ok");
    EXPECT_EQ(server.requestCount("/ok"), 1u) << "the cancelled transfer never went out";

    session.cancel(heldId); // ended already
    auto after = session.send(get("/ok"));
    ASSERT_TRUE(after) << after.error().description;
    EXPECT_EQ(heldOne.runs.load() + waitingOne.runs.load() + keptOne.runs.load(), 3);
    server.release();
}

// After invalidateAndCancel nothing goes out any more: a later request ends at once with `cancelled`.
TEST_F(URLSessionTest, InvalidateAndCancelEndsWhatRunsAndRefusesWhatComesAfter) {
    server.setReply("/held", held());
    server.setReply("/ok", Reply{200, "ok"});
    URLSession session(trusting());

    auto running = std::async(std::launch::async, [&] { return session.send(get("/held")); });
    ASSERT_TRUE(server.waitForHeld(1, 5s));
    session.invalidateAndCancel();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server.heldCount(), 1u);
    auto first = running.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, URLErrorCode::cancelled);

    auto later = session.send(get("/ok"));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code, URLErrorCode::cancelled);
    EXPECT_EQ(server.requestCount("/ok"), 0u);
    server.release();
}

// Requests made from several threads while another cancels again and again: every completion runs exactly
// once, as an answer or as `cancelled`, and the session still answers afterwards.
TEST_F(URLSessionTest, CancelAllRacingWithNewRequestsEndsEachExactlyOnce) {
    server.setReply("/n", Reply{200, "n"});
    URLSessionConfiguration c = trusting();
    c.maxConcurrentTransfers = 4;
    URLSession session(c);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    constexpr int kCount = kThreads * kEach;
    std::vector<std::atomic<int>> runs(kCount);
    std::atomic<int> done{0}, other{0};
    std::promise<void> all;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int id = t * kEach + i;
                session.dataTask(get("/n"), [&, id](URLResult r) {
                    ++runs[id];
                    const bool answered = r && r->statusCode == 200;
                    if (!answered && (r || r.error().code != URLErrorCode::cancelled)) ++other;
                    if (++done == kCount) all.set_value();
                });
            }
        });
    }
    std::thread canceller([&] {
        for (int i = 0; i < 20; ++i) {
            session.cancelAll();
            std::this_thread::yield();
        }
    });
    for (auto& t : threads)
        t.join();
    canceller.join();

    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready) << done.load() << " of " << kCount;
    auto after = session.send(get("/n"));
    ASSERT_TRUE(after) << after.error().description;
    for (int id = 0; id < kCount; ++id)
        EXPECT_EQ(runs[id].load(), 1) << "request " << id;
    EXPECT_EQ(other.load(), 0) << "each ends answered or cancelled";
}

// The daemon's sockets carry its mark, so a firewall rule that rejects unmarked traffic lets them through
// and stops everyone else.
TEST(URLSessionMark, MarkedSocketsPassARuleThatRejectsUnmarkedOnes) {
    if (auto why = tw::testing::networkNamespaceUnavailable()) GTEST_SKIP() << *why;
    if (std::system("iptables --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "iptables is not installed";

    int code = tw::testing::runInIsolatedNetwork([] {
        HttpsTestServer server;
        if (!server.start()) return 10;
        server.setReply("/ping", Reply{200, "pong"});
        char rule[256];
        std::snprintf(rule, sizeof rule,
                      "iptables -w -A OUTPUT -o lo -p tcp --dport %d -m mark ! --mark 0x%x -j REJECT "
                      "--reject-with tcp-reset",
                      server.port(), tw::platform::kExtensionSocketMark);
        if (std::system(rule) != 0) return 11;

        URLRequest request;
        request.url = server.baseURL() + "/ping";
        request.timeout = 5s;
        URLSessionConfiguration marked;
        marked.caFile = server.caFile();
        marked.socketMark = tw::platform::kExtensionSocketMark;
        URLSessionConfiguration unmarked;
        unmarked.caFile = server.caFile();

        auto a = URLSession(marked).send(request);
        if (!a || a->body != "pong") {
            std::fprintf(stderr, "marked: %s\n", a ? a->body.c_str() : a.error().description.c_str());
            return 12;
        }
        auto b = URLSession(unmarked).send(request);
        if (b || b.error().code != URLErrorCode::cannotConnect) {
            std::fprintf(stderr, "unmarked went through or failed oddly\n");
            return 13;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
}
