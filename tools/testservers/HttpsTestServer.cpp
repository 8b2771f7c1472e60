/*
 * Runs an HTTPS listener on its own thread and takes each request along one path: it is copied
 * into a RecordedRequest, a reply is chosen, the record is stored, and then delay, hold and
 * trickle shape the sending. One mutex and one condition variable link the server's threads with
 * the test's: arrivals, holds, releases and stopping signal the same variable, and each waiter
 * rechecks its own condition. Routes may change while the server runs. Stopping sets its flag
 * before joining, so that waiting answers end early.
 */
#include "tools/testservers/HttpsTestServer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tw::testservers {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test must come first, because std::equal reads as many characters from b as a has.
    // The casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string httpDate(std::filesystem::file_time_type time) {
    // The file clock may have another epoch than the system clock, so the time is converted before
    // it becomes a time_t.
    auto sys = std::chrono::file_clock::to_sys(time);
    std::time_t t = std::chrono::system_clock::to_time_t(sys);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    // The fixed "GMT" is right because gmtime_r yields UTC. Time 0 gives "Thu, 01 Jan 1970
    // 00:00:00 GMT" in the C locale.
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

nlohmann::json toJson(const RecordedRequest& r) {
    nlohmann::json headers = nlohmann::json::object();
    // A JSON object holds one value per key, so the last of several headers with the same name
    // stays; r.headers keeps them all.
    for (const auto& [k, v] : r.headers)
        headers[k] = v;
    return {
        {"time", std::chrono::duration<double>(r.receivedAt.time_since_epoch()).count()},
        {"method", r.method},
        {"target", r.target},
        {"headers", headers},
        {"body", r.body},
    };
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalsIgnoringCase(k, name)) return v;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(const std::string& name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// The state shared by the public methods and the server's threads. start and stop change server
// and thread without the mutex, so these two calls must not overlap.
struct HttpsTestServer::Impl {
    std::shared_ptr<const TestCertificate> certificate;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;

    mutable std::mutex mutex; // guards everything below
    mutable std::condition_variable changed;
    bool stopping = false;
    // A counter rather than a flag: each hold remembers the value it began with and ends when it
    // differs, so nothing has to be reset for later holds.
    std::size_t releases = 0; // how often release() was called
    std::size_t held = 0;
    std::map<std::string, Handler> routes;
    std::vector<std::pair<std::string, std::filesystem::path>> directories;
    Reply fallback{404, "", "text/plain"};
    std::vector<RecordedRequest> received;
    std::optional<std::filesystem::path> recordFile;

    // Chooses the reply: an exact route first, then the directory with the longest matching
    // prefix, then the fallback. The handler is copied out and runs without the mutex, so it may
    // call the server's own methods and does not block other requests. It can run on several
    // threads at once and must guard its own state.
    Reply answer(const RecordedRequest& request) {
        Handler handler;
        std::optional<std::filesystem::path> file;
        {
            std::lock_guard lock(mutex);
            auto it = routes.find(request.path);
            if (it != routes.end()) {
                handler = it->second;
            } else {
                // With prefixes "/a/" and "/a/b/", the path "/a/b/c.txt" first sets best to 3,
                // then to 5, and the file is "c.txt" in the second directory. Of equal prefixes
                // the first added wins, and an empty prefix never matches.
                std::size_t best = 0;
                for (const auto& [prefix, dir] : directories) {
                    if (request.path.rfind(prefix, 0) == 0 && prefix.size() > best) {
                        best = prefix.size();
                        file = dir / request.path.substr(prefix.size());
                    }
                }
                // The fallback applies only when no prefix matched; a missing file under a
                // matching prefix gets the 404 below.
                if (!file) return fallback;
            }
        }
        if (handler) return handler(request);

        Reply reply{404, "", "text/plain"};
        std::string name = file->filename().string();
        // A path that ends in a slash has an empty filename, so directories are not listed. Two
        // dots anywhere give 404, even within a name such as "a..b.txt".
        if (request.method != "GET" || name.empty() || name == "." || name == ".." ||
            request.path.find("..") != std::string::npos)
            return reply;
        std::ifstream in(*file, std::ios::binary);
        if (!in) return reply;
        std::ostringstream body;
        body << in.rdbuf();
        std::error_code ec;
        // With the error_code form a failure does not throw; the file is then sent without
        // "Last-Modified".
        auto time = std::filesystem::last_write_time(*file, ec);
        reply.status = 200;
        reply.body = body.str();
        reply.contentType = "application/octet-stream";
        if (!ec) reply.headers.emplace_back("Last-Modified", httpDate(time));
        return reply;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        for (const auto& [k, v] : req.params)
            r.params.emplace(k, v);
        for (const auto& [k, v] : req.headers) {
            // The server library files the connection's addresses among the headers; they were not sent.
            if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
            r.headers.emplace_back(k, v);
        }
        r.body = req.body;
        r.receivedAt = std::chrono::system_clock::now();

        // Called before the mutex is taken, since answer locks it itself and std::mutex is not
        // recursive. A handler that asks for requests() therefore does not find its own request
        // yet.
        Reply reply = answer(r);
        {
            std::unique_lock lock(mutex);
            // Stored before the delay and the hold, so waitForRequests can return while the client
            // is still waiting for its answer.
            received.push_back(r);
            if (recordFile) {
                // Opened and closed under the mutex for each request, so lines do not mix and each
                // is written out before the answer goes.
                std::ofstream out(*recordFile, std::ios::app);
                // A body may hold bytes that are not UTF-8, on which dump would throw by default;
                // they are replaced instead. Indent -1 keeps the object on one line.
                out << toJson(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
            }
            changed.notify_all();
            // Waiting gives up the mutex, so other requests go on meanwhile. Only stopping cuts
            // the delay short; release() does not.
            if (reply.delay.count() > 0) changed.wait_for(lock, reply.delay, [&] { return stopping; });
            if (reply.holdAtMost.count() > 0) {
                // Read after the delay, so a release() during the delay does not count. If
                // releases is 3 here, the call that makes it 4 ends this hold, and a hold starting
                // afterwards waits for 5.
                const std::size_t release = releases;
                ++held;
                // Wakes waitForHeld, which watches the count just raised.
                changed.notify_all();
                changed.wait_for(lock, reply.holdAtMost, [&] { return stopping || releases != release; });
                --held;
                changed.notify_all();
            }
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers)
            res.set_header(k, v);
        if (reply.trickle.count() > 0) {
            // The library calls the provider repeatedly after handle has returned, so the position
            // lives on the heap and the body is captured by value.
            auto sent = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider(reply.contentType, [this, body = reply.body, every = reply.trickle,
                                                                 sent](std::size_t, httplib::DataSink& sink) {
                if (*sent >= body.size()) {
                    sink.done();
                    return true;
                }
                if (!sink.write(body.data() + *sent, 1)) return false;
                ++*sent;
                std::unique_lock lock(mutex);
                // wait_for returns the condition: false after a full pause, so the provider goes
                // on, and true when stopping, which ends the sending. The pause follows the last
                // byte too: 5 bytes at 100 ms take about 500 ms.
                return !changed.wait_for(lock, every, [&] { return stopping; });
            });
            return;
        }
        res.set_content(reply.body, reply.contentType);
    }
};

HttpsTestServer::HttpsTestServer(std::shared_ptr<const TestCertificate> certificate)
    : m_impl(std::make_unique<Impl>()) {
    // A failure leaves its reason in m_lastError; the constructor does not throw for it, and start
    // reports it later.
    if (!certificate) certificate = TestCertificate::createTemporary(&m_lastError);
    m_impl->certificate = std::move(certificate);
}

HttpsTestServer::~HttpsTestServer() {
    // Must come before the members go: the server's threads use Impl through a raw pointer, and
    // destroying a joinable std::thread ends the program.
    stop();
}

bool HttpsTestServer::start(const std::string& host, int port) {
    // A running server keeps its address; the new host and port are ignored.
    if (m_impl->server) return true;
    if (!m_impl->certificate) {
        if (m_lastError.empty()) m_lastError = "no certificate";
        return false;
    }
    auto server = std::make_unique<httplib::SSLServer>(m_impl->certificate->certificateFile().c_str(),
                                                       m_impl->certificate->keyFile().c_str());
    if (!server->is_valid()) {
        m_lastError = "the TLS context could not be set up from " + m_impl->certificate->directory().string();
        return false;
    }
    // Enough threads that many slow answers at once do not queue behind one another.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // In seconds. An idle kept-alive connection occupies one of the pool's threads for that time.
    server->set_keep_alive_timeout(2);
    server->set_tcp_nodelay(true);
    Impl* impl = m_impl.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    // The patterns match every path, so the choice is left to Impl::answer and routes can be added
    // after the start.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);

    // The library listens with a backlog of 5: a burst of new connections would overflow it and wait out a
    // SYN retransmission (a second). Listening again on the same socket raises the backlog.
    int listening = -1;
    // Setting this callback replaces the library's own, so the default options are applied by
    // hand. It runs during the bind below and writes to a local variable.
    server->set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    // Brings both calls to one result, the port or -1: port 0 gives the number the system picked,
    // a fixed port gives itself or -1 when it is taken.
    int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        m_lastError = "cannot listen on " + host + ":" + std::to_string(port);
        return false;
    }
    if (listening >= 0) ::listen(listening, 256);
    // Removes the callback that refers to the local variable before this method returns.
    server->set_socket_options(httplib::default_socket_options);
    {
        // Cleared before the thread starts, or after an earlier stop() every delay and hold would
        // end at once.
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = false;
    }
    m_port = bound;
    m_host = host;
    httplib::SSLServer* raw = server.get();
    m_impl->server = std::move(server);
    m_impl->thread = std::thread([raw] { raw->listen_after_bind(); });
    // Waits at most 500 times 2 ms, one second. Connections made before that queue in the backlog,
    // as the socket is already listening.
    for (int i = 0; i < 500 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

// The order matters: the flag wakes delayed, held and trickling answers, then the listener closes,
// and the join waits for the requests in progress. Without the flag, the join would last as long
// as the longest hold. A second call does nothing.
void HttpsTestServer::stop() {
    if (!m_impl->server) return;
    {
        std::lock_guard lock(m_impl->mutex);
        // Set under the mutex, so that a waiter between testing its condition and going to sleep
        // cannot miss the notification.
        m_impl->stopping = true;
    }
    m_impl->changed.notify_all();
    m_impl->server->stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
    // An empty pointer lets start run again; routes and recorded requests stay.
    m_impl->server.reset();
}

std::string HttpsTestServer::baseURL() const {
    std::string host = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
    return "https://" + host + ":" + std::to_string(m_port);
}

std::filesystem::path HttpsTestServer::caFile() const {
    return m_impl->certificate ? m_impl->certificate->caFile() : std::filesystem::path();
}

void HttpsTestServer::setReply(const std::string& path, Reply reply) {
    // A fixed reply is stored as a handler that returns a copy, so for one path the later of
    // setReply and setHandler wins.
    setHandler(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpsTestServer::setHandler(const std::string& path, Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[path] = std::move(handler);
}

void HttpsTestServer::serveDirectory(const std::string& prefix, const std::filesystem::path& directory) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->directories.emplace_back(prefix, directory);
}

void HttpsTestServer::setFallback(Reply reply) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->fallback = std::move(reply);
}

// The fallback, the record file and the received requests stay as they are.
void HttpsTestServer::clearRoutes() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes.clear();
    m_impl->directories.clear();
}

void HttpsTestServer::setRecordFile(const std::filesystem::path& file) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->recordFile = file;
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    // A copy, so the caller can read it while more requests arrive.
    return m_impl->received;
}

std::vector<RecordedRequest> HttpsTestServer::requests(const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : m_impl->received)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t HttpsTestServer::requestCount(const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    if (path.empty()) return m_impl->received.size();
    return static_cast<std::size_t>(std::count_if(m_impl->received.begin(), m_impl->received.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; }));
}

bool HttpsTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout,
                                      const std::string& path) const {
    std::unique_lock lock(m_impl->mutex);
    // The condition is tested before waiting, so requests that arrived earlier count; call
    // clearRequests first to count from zero.
    return m_impl->changed.wait_for(lock, timeout, [&] {
        if (path.empty()) return m_impl->received.size() >= count;
        return static_cast<std::size_t>(std::count_if(m_impl->received.begin(), m_impl->received.end(),
                                                      [&](const RecordedRequest& r) { return r.path == path; })) >=
               count;
    });
}

void HttpsTestServer::clearRequests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->received.clear();
}

void HttpsTestServer::release() {
    {
        std::lock_guard lock(m_impl->mutex);
        // With nothing held this only raises the counter; an answer held later still waits for
        // another call.
        ++m_impl->releases;
    }
    m_impl->changed.notify_all();
}

std::size_t HttpsTestServer::heldCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->held;
}

bool HttpsTestServer::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    // Tests the present number, which falls again when holds end, not how many there have been.
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->held >= count; });
}

} // namespace tw::testservers
