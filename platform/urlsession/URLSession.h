#pragma once

// HTTPS requests for the daemon and the apps, on libcurl.
//
// A session runs one network thread that drives every transfer and one worker thread that runs the
// completions, in the order the transfers end; a completion never runs on the caller's thread. Peers are
// always verified (certificate chain and host name), against the configured CA file or the system's bundle;
// only https:// is spoken, redirects included. A request's timeout is an idle timeout: the connection must
// be made within it, and the transfer fails once no byte has moved for that long; a slow but moving answer
// is cut off only by the request's deadline, when it has one (a peer trickling a byte a second would
// otherwise hold its caller for ever). Bodies are capped.

#include "base/Expected.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::platform {

struct InstallationConfig;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct URLRequest {
    std::string url;
    std::string method = "GET";
    /// Sent in this order; nothing else is added beyond what HTTP needs (Host, Content-Length).
    HeaderList headers;
    std::string body;
    /// Idle timeout: for the connection, and for any stretch without progress.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    /// Overall deadline: the whole transfer, redirects included, ends with `timedOut` once it has run this
    /// long, however steadily bytes arrive. None: only the idle timeout.
    std::optional<std::chrono::milliseconds> deadline;
    /// A tighter cap on the body than the session's (a download of an announced length); the smaller one holds.
    std::optional<std::size_t> maxBodyBytes;
    /// Told the body's bytes received so far as they arrive, on the session's network thread: keep it short.
    std::function<void(std::size_t received)> progress;
};

struct HTTPResponse {
    long statusCode = 0;
    /// The final response's header fields, names as received.
    HeaderList headers;
    std::string body;

    /// The first field with that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

enum class URLErrorCode {
    invalidURL,    ///< not a well-formed https:// URL
    cannotConnect, ///< name resolution, refused or unreachable
    timedOut,      ///< no connection, or no progress, within the timeout; or the deadline passed
    tlsFailure,    ///< the peer could not be verified, or the handshake failed
    bodyTooLarge,  ///< the answer is longer than the session's cap
    socketMark,    ///< the socket could not be marked (the daemon's traffic must never reach its own filter)
    cancelled,     ///< cancelAll or invalidateAndCancel ended it, or the session was closed first
    other,
};

struct URLError {
    URLErrorCode code = URLErrorCode::other;
    /// A human-readable description (libcurl's message and details).
    std::string description;
};

using URLResult = Expected<HTTPResponse, URLError>;
using URLCompletion = std::function<void(URLResult)>;
/// Names one request of a session, for cancel(); never 0.
using URLTaskID = std::uint64_t;

struct URLSessionConfiguration {
    /// Trusted CAs (PEM); none: the system's bundle.
    std::optional<std::filesystem::path> caFile;
    /// Put on every socket with SO_MARK (needs CAP_NET_ADMIN); a socket that cannot be marked is not used.
    std::optional<std::uint32_t> socketMark;
    /// Longest body accepted.
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
    /// Transfers run at once; more wait in order.
    std::size_t maxConcurrentTransfers = 32;

    /// The daemon's configuration: the installation's CA file and the daemon's socket mark.
    static URLSessionConfiguration forExtension(const InstallationConfig& config);
    /// The apps' configuration: the installation's CA file, no mark.
    static URLSessionConfiguration forApp(const InstallationConfig& config);
};

class URLSession {
public:
    explicit URLSession(URLSessionConfiguration configuration = {});
    /// Aborts what is still running; its completions run with `cancelled` before this returns.
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    const URLSessionConfiguration& configuration() const { return m_configuration; }

    /// Starts the request and returns at once; the completion runs once, on the session's worker thread.
    URLTaskID dataTask(URLRequest request, URLCompletion completion);
    /// Sends the request and waits for its end. Never call it from a completion of the same session.
    URLResult send(URLRequest request);

    /// Ends every transfer under way, running or waiting for its turn, with `cancelled`; each completion
    /// still runs once (a `send` under way returns). When this returns, every request made before the call has
    /// ended and its completion is queued on the worker thread. Requests made afterwards run as usual. Any
    /// thread, also a completion's.
    void cancelAll();
    /// Ends that one transfer, running or waiting for its turn, with `cancelled`; its completion still runs once.
    /// Nothing when it has ended already. Returns at once; any thread, also a completion's.
    void cancel(URLTaskID task);
    /// cancelAll, and from then on every request ends at once with `cancelled` without going out: for a
    /// session that is going away while its users still finish their work (the daemon's stop).
    void invalidateAndCancel();

    /// The process's session: the one installed, else one with the default configuration.
    static std::shared_ptr<URLSession> shared();
    /// Installs the process's session (the daemon at start with forExtension, tests with a test CA).
    static void installShared(std::shared_ptr<URLSession> session);

private:
    struct Impl;
    URLSessionConfiguration m_configuration;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tw::platform
