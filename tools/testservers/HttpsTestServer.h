#pragma once

// A local HTTPS server that plays a remote peer (geo-IP service, management console, update server) for
// tests and the demo. It records every request it receives and answers as configured: per path a fixed
// reply (status, body, headers, delay) or a handler, files under a path prefix, and a fallback (404). An
// answer can be held until the test releases it, to show what a client does while a request is in flight.
//
//   tw::testservers::HttpsTestServer server;            // makes its own test CA
//   server.setReply("/common/collect_event.php", {200, "{}"});
//   server.start();                                      // 127.0.0.1, a free port
//   ... point the client at server.baseURL(), trusting server.caFile() ...
//   server.waitForRequests(1, 5s, "/common/collect_event.php");
//   auto got = server.requests("/common/collect_event.php");

#include "tools/testservers/TestCertificate.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tw::testservers {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// What the server received.
struct RecordedRequest {
    std::string method;
    /// The path without the query, percent-decoded.
    std::string path;
    /// The request target exactly as sent (path and query).
    std::string target;
    /// Query parameters, decoded.
    std::multimap<std::string, std::string> params;
    HeaderList headers;
    std::string body;
    std::chrono::system_clock::time_point receivedAt;

    /// The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    /// The first query parameter of that name.
    std::optional<std::string> param(const std::string& name) const;
};

struct Reply {
    Reply() = default;
    Reply(int status, std::string body, std::string contentType = "application/json")
        : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    HeaderList headers;
    /// Wait this long before answering (a slow peer); cut short when the server stops.
    std::chrono::milliseconds delay{0};
    /// Hold the answer until HttpsTestServer::release() (or the server stops), but never longer than this, so
    /// that a test that fails before releasing does not hang. Zero: not held.
    std::chrono::milliseconds holdAtMost{0};
    /// Send the body one byte at a time, this long apart (a peer that trickles: never idle, never done for a
    /// long time); the sending ends when the client goes or the server stops. Zero: the body at once.
    std::chrono::milliseconds trickle{0};
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpsTestServer {
public:
    /// Uses `certificate`, or makes a temporary one when none is given.
    explicit HttpsTestServer(std::shared_ptr<const TestCertificate> certificate = nullptr);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    /// Listens on host:port (port 0: a free one) and serves on a thread of its own. False when the
    /// certificate is missing or the address cannot be bound; lastError() says why.
    bool start(const std::string& host = "127.0.0.1", int port = 0);
    /// Stops serving; delayed answers are cut short. Also done by the destructor.
    void stop();

    int port() const { return m_port; }
    /// "https://127.0.0.1:<port>" (the host as given to start; IPv6 in brackets).
    std::string baseURL() const;
    std::filesystem::path caFile() const;
    const std::string& lastError() const { return m_lastError; }

    /// A fixed reply for one path (any method).
    void setReply(const std::string& path, Reply reply);
    /// A reply computed per request for one path (any method); runs on the server's threads.
    void setHandler(const std::string& path, Handler handler);
    /// Serves the files of `directory` under the path prefix (for example "/privacy/mac/"), GET only,
    /// with a "Last-Modified" header from the file's time; a missing file is 404.
    void serveDirectory(const std::string& prefix, const std::filesystem::path& directory);
    /// The answer for a path with nothing configured (default: 404 with an empty body).
    void setFallback(Reply reply);
    /// Removes every configured reply, handler and directory.
    void clearRoutes();

    /// Also append every request as one JSON object per line to this file (the demo's record).
    void setRecordFile(const std::filesystem::path& file);

    /// Everything received so far, in arrival order; or only what was sent to `path`.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    std::size_t requestCount(const std::string& path = {}) const;
    /// Waits until at least `count` requests (to `path`, when given) have arrived. False on timeout.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout, const std::string& path = {}) const;
    void clearRequests();

    /// Lets the answers held now go; answers that arrive later are held again.
    void release();
    /// How many answers are being held now (received, not yet released nor run out of time).
    std::size_t heldCount() const;
    /// Waits until at least `count` answers are held. False on timeout.
    bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
    std::string m_host;
    std::string m_lastError;
};

} // namespace tw::testservers
