/*
 * Turns each request into a libcurl easy handle and drives them all from one event loop. dataTask
 * wraps the request in a Transfer and queues it under the mutex; run() moves it to the waiting
 * list, start() configures it and adds it to the multi handle, and finish() translates libcurl's
 * outcome. Every ending goes through complete(), which frees the handle and queues the completion
 * on the Worker. Callers touch only the mutex-guarded queues and counters and then wake the loop,
 * so the active and waiting lists need no lock. Closing has a fixed order: the loop aborts what it
 * holds, the worker drains, then the multi handle is freed.
 */
#include "platform/urlsession/URLSession.h"

#include "platform/config/InstallationConfig.h"
#include "platform/urlsession/SocketMark.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tw::platform {

namespace {

void globalInit() {
    static std::once_flag once;
    // Sessions may be created on several threads at once; call_once makes the others wait until
    // libcurl's global setup has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size check comes first because this form of std::equal reads as many characters from b
    // as a has. The cast to unsigned char is needed because tolower is undefined for negative char
    // values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

/// Runs queued jobs in order on one thread. Its state is shared with the thread, so that the last owner may
/// let go of it from inside a job.
class Worker {
public:
    Worker() : m_state(std::make_shared<State>()) {
        m_thread = std::thread([state = m_state] { run(*state); });
    }
    ~Worker() {
        // An explicit finish() leaves the thread joined or detached, so it is not joinable here
        // and is not ended a second time.
        if (m_thread.joinable()) finish();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->jobs.push_back(std::move(job));
        }
        m_state->cv.notify_one();
    }

    /// Runs what is queued, then ends the thread.
    void finish() {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->stopping = true;
        }
        m_state->cv.notify_one();
        // A thread cannot join itself. This branch is taken when a completion drops the last
        // reference to the session; jobs still queued run afterwards on the detached thread, which
        // holds its own reference to the State.
        if (std::this_thread::get_id() == m_thread.get_id()) {
            m_thread.detach(); // let go from one of our own jobs: the thread ends after it on its own
        } else {
            m_thread.join();
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };

    static void run(State& state) {
        std::unique_lock lock(state.mutex);
        for (;;) {
            state.cv.wait(lock, [&] { return state.stopping || !state.jobs.empty(); });
            // Stopping alone does not end the loop: it returns only when the queue is empty as
            // well, so jobs posted before finish() still run.
            if (state.jobs.empty()) return;
            auto job = std::move(state.jobs.front());
            state.jobs.pop_front();
            // Jobs run without the lock, so that a job may post another one or call finish()
            // without deadlocking.
            lock.unlock();
            job();
            // Destroys the job's captures before the lock is taken again. A capture may own the
            // session, whose destructor ends in finish() and locks this same mutex.
            job = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    // Scans in the order received, so for a repeated field such as Set-Cookie the later values
    // have to be read from `headers` directly.
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

URLSessionConfiguration URLSessionConfiguration::forExtension(const InstallationConfig& config) {
    URLSessionConfiguration c;
    c.caFile = config.caFile;
    c.socketMark = kExtensionSocketMark;
    return c;
}

URLSessionConfiguration URLSessionConfiguration::forApp(const InstallationConfig& config) {
    URLSessionConfiguration c;
    c.caFile = config.caFile;
    // socketMark stays empty, so start() installs no socket callback for these sessions.
    return c;
}

// One request on its way: the easy handle and everything its callbacks fill.
struct Transfer {
    URLTaskID id = 0;
    URLRequest request;
    URLCompletion completion;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HTTPResponse response;
    // The cap in force for this transfer: the smaller of the session's and the request's, set in
    // start().
    std::size_t maxBody = 0;
    std::optional<std::uint32_t> mark;
    // Set by onBody when it refuses data, because libcurl itself would report just a write error.
    bool tooLarge = false;
    // The errno of a failed SO_MARK, kept from onSocket for finish(); 0 means that marking did not
    // fail.
    int markErrno = 0;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        // The easy handle goes first: it still refers to the header list and the error buffer
        // until it is cleaned up. A handle that was added to the multi handle must have been
        // removed from it before this runs.
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
};

struct URLSession::Impl {
    URLSessionConfiguration configuration;
    // Used by the network thread alone once that runs, except for curl_multi_wakeup, which libcurl
    // allows from any thread.
    CURLM* multi = nullptr;

    std::mutex mutex; // guards incoming, cancelled, stopping, invalidated and the cancel counters
    std::deque<std::unique_ptr<Transfer>> incoming;
    /// Single transfers to end (cancel()), by id.
    std::vector<URLTaskID> cancelled;
    // Atomic because dataTask takes ids without the mutex; starting at 1 leaves 0 free to mean no
    // task.
    std::atomic<URLTaskID> nextId{1};
    bool stopping = false;
    bool invalidated = false;
    // cancelAll asks by raising `cancelsAsked`; the network thread answers by ending what it holds and
    // raising `cancelsDone` to the count it saw.
    std::uint64_t cancelsAsked = 0;
    std::uint64_t cancelsDone = 0;
    std::condition_variable cancelsAnswered;

    // The network thread's own state.
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    // Transfers beyond the concurrency limit, started first in, first out.
    std::deque<std::unique_ptr<Transfer>> waiting;

    Worker worker;
    std::thread network;

    explicit Impl(URLSessionConfiguration c) : configuration(std::move(c)) {
        globalInit();
        multi = curl_multi_init();
        // Started last, since run() uses the multi handle and the other members at once.
        network = std::thread([this] { run(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        // The network thread posts completions to the worker, so it has to end first; finishing
        // the worker after it lets the last cancelled completions run too. By then abortAll has
        // taken every handle off the multi handle, as curl_multi_cleanup expects.
        network.join();
        worker.finish();
        curl_multi_cleanup(multi);
    }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            if (!stopping && !invalidated) {
                incoming.push_back(std::move(t));
                t = nullptr;
            }
        }
        // Still set only when the session refused the transfer. The completion goes through the
        // worker even then, so it does not run inside the caller's dataTask.
        if (t) {
            complete(std::move(t), unexpected(URLError{URLErrorCode::cancelled, "The session was closed"}));
            return;
        }
        // A wakeup sent while the loop is not polling makes its next poll return at once, so a
        // transfer queued just before the poll is not left waiting for the timeout.
        curl_multi_wakeup(multi);
    }

    /// Has the network thread end everything submitted so far, and waits until it has.
    void cancelAll(bool invalidate) {
        std::unique_lock lock(mutex);
        if (invalidate) invalidated = true;
        if (stopping) return; // closing: everything ends as cancelled anyway
        // Each caller waits for its own number. If two callers hold tickets 1 and 2 when the loop
        // looks, it aborts once, sets cancelsDone to 2 and releases both. Setting `invalidated`
        // under the same lock means that a concurrent submit is either already queued, and
        // aborted, or refused.
        const std::uint64_t ticket = ++cancelsAsked;
        lock.unlock();
        curl_multi_wakeup(multi);
        lock.lock();
        // The network thread does not wait for the worker while it answers, which is why a
        // completion may call this without a deadlock.
        cancelsAnswered.wait(lock, [&] { return cancelsDone >= ticket; });
    }

    void cancelOne(URLTaskID id) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            cancelled.push_back(id);
        }
        curl_multi_wakeup(multi);
    }

    /// Ends the transfers named, wherever the network thread holds them; ids that have ended are ignored.
    void abortSome(const std::vector<URLTaskID>& ids) {
        const URLError error{URLErrorCode::cancelled, "The transfer was cancelled"};
        for (URLTaskID id : ids) {
            auto running = std::find_if(active.begin(), active.end(), [id](auto& a) { return a.second->id == id; });
            if (running != active.end()) {
                // The handle must leave the multi handle before complete() destroys the Transfer
                // and cleans the handle up.
                curl_multi_remove_handle(multi, running->first);
                auto t = std::move(running->second);
                active.erase(running);
                complete(std::move(t), unexpected(error));
                continue;
            }
            auto queued = std::find_if(waiting.begin(), waiting.end(), [id](auto& t) { return t->id == id; });
            if (queued != waiting.end()) {
                auto t = std::move(*queued);
                waiting.erase(queued);
                complete(std::move(t), unexpected(error));
            }
        }
    }

    void run() {
        for (;;) {
            std::uint64_t cancelTo = 0;
            std::vector<URLTaskID> cancelNow;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                // New transfers are taken under the same lock as the cancel requests. A cancel()
                // made after dataTask returned therefore finds its transfer in one of the loop's
                // lists, unless it has already ended.
                while (!incoming.empty()) {
                    waiting.push_back(std::move(incoming.front()));
                    incoming.pop_front();
                }
                if (cancelsAsked > cancelsDone) cancelTo = cancelsAsked;
                cancelNow.swap(cancelled);
            }
            // Every transfer submitted before its cancel() is held here now (running, waiting, or ended).
            if (!cancelNow.empty()) abortSome(cancelNow);
            if (cancelTo > 0) {
                // Everything submitted before the request is held here now (running or waiting).
                abortAll(URLError{URLErrorCode::cancelled, "The transfer was cancelled"});
                {
                    std::lock_guard lock(mutex);
                    // Set to the count read before aborting, not to the current one: a request
                    // that came in meanwhile may cover transfers still in `incoming` and needs
                    // another round.
                    cancelsDone = cancelTo;
                }
                cancelsAnswered.notify_all();
            }
            // A configured limit of 0 still runs one transfer at a time, otherwise the waiting
            // list would never move. A transfer that start() cannot launch is not added to
            // `active`, so the loop goes on to the next one.
            while (active.size() < std::max<std::size_t>(1, configuration.maxConcurrentTransfers) && !waiting.empty()) {
                auto t = std::move(waiting.front());
                waiting.pop_front();
                start(std::move(t));
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            bool finishedAny = false;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                // The handle and result are copied out first because removing the handle from the
                // multi handle invalidates the message.
                CURL* easy = msg->easy_handle;
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi, easy);
                auto it = active.find(easy);
                if (it == active.end()) continue;
                auto t = std::move(it->second);
                active.erase(it);
                finish(std::move(t), code);
                finishedAny = true;
            }
            // A finished transfer frees a place: start the next waiting one now rather than after the poll,
            // which would sleep until some socket stirs or its timeout runs out.
            if (finishedAny && !waiting.empty()) continue;
            // Sleeps until a socket is ready, a wakeup arrives or a second has passed; libcurl
            // shortens the wait when one of its own timers is due sooner.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }

        // Closing: everything not yet done ends as cancelled.
        URLError closed{URLErrorCode::cancelled, "The session was closed"};
        {
            std::lock_guard lock(mutex);
            // `stopping` is already set, so submit() adds nothing more and this takes the last of
            // the queue.
            while (!incoming.empty()) {
                waiting.push_back(std::move(incoming.front()));
                incoming.pop_front();
            }
        }
        abortAll(closed);
        {
            std::lock_guard lock(mutex);
            // Releases callers still waiting in cancelAll, since the loop will not answer them any
            // more.
            cancelsDone = cancelsAsked;
        }
        cancelsAnswered.notify_all();
    }

    /// Ends every transfer that the network thread holds, running or waiting, with `error`. Removing a running
    /// handle from the multi handle halts its transfer at once (and closes its connection when need be).
    void abortAll(const URLError& error) {
        // complete() only posts to the worker and does not touch these lists, so the map can be
        // walked while its transfers are moved out and cleared afterwards.
        for (auto& [easy, t] : active) {
            curl_multi_remove_handle(multi, easy);
            complete(std::move(t), unexpected(error));
        }
        active.clear();
        for (auto& t : waiting)
            complete(std::move(t), unexpected(error));
        waiting.clear();
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        // Checked before appending, so the body never exceeds the cap. With a cap of 100 and 90
        // bytes held, a chunk of 16 would make 106 and is refused whole.
        if (t->response.body.size() + n > t->maxBody) {
            t->tooLarge = true;
            return 0; // aborts the transfer
        }
        t->response.body.append(data, n);
        if (t->request.progress) t->request.progress(t->response.body.size());
        return n;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        // libcurl passes the header lines of every response in a redirect chain, each starting
        // with its status line. Clearing here leaves only the last response's fields.
        if (line.rfind("HTTP/", 0) == 0) {
            t->response.headers.clear(); // a new response (after a redirect or an interim answer)
            return n;
        }
        auto colon = line.find(':');
        // Splits at the first colon, so "ETag: a:b" gives "ETag" and "a:b". The blank line that
        // ends the headers has no colon and is skipped; returning less than n would abort the
        // transfer.
        if (colon == std::string_view::npos) return n;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        return n;
    }

    static int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
        auto* t = static_cast<Transfer*>(user);
        if (purpose != CURLSOCKTYPE_IPCXN || !t->mark) return CURL_SOCKOPT_OK;
        std::uint32_t mark = *t->mark;
        // libcurl calls this after creating the socket and before connecting it, so no packet
        // leaves unmarked. An error return makes libcurl give the socket up.
        if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
            t->markErrno = errno;
            return CURL_SOCKOPT_ERROR;
        }
        return CURL_SOCKOPT_OK;
    }

    void start(std::unique_ptr<Transfer> t) {
        CURL* e = curl_easy_init();
        if (!e) {
            complete(std::move(t), unexpected(URLError{URLErrorCode::other, "Cannot create a transfer"}));
            return;
        }
        t->easy = e;
        t->maxBody = configuration.maxBodyBytes;
        // The request can only tighten the cap: with the default session cap of 16 MiB, a request
        // allowing 64 MiB still stops at 16 MiB.
        if (t->request.maxBodyBytes) t->maxBody = std::min(t->maxBody, *t->request.maxBodyBytes);
        t->mark = configuration.socketMark;
        // Refers into the Transfer, which keeps its heap address when the unique_ptr moves into
        // `active`; the raw pointers handed to libcurl below rely on that too.
        const URLRequest& r = t->request;

        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
        // Keeps libcurl from using signals for its timeouts, which does not work in a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A plain http URL, whether requested or reached by a redirect, fails with
        // CURLE_UNSUPPORTED_PROTOCOL, which finish() reports as invalidURL.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (configuration.caFile) {
            curl_easy_setopt(e, CURLOPT_CAINFO, configuration.caFile->c_str());
            // Clears libcurl's built-in CA directory, so that only the configured file decides
            // which authorities are trusted.
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

        // Idle timeout: the connection within it, then at least one byte in every such stretch.
        long ms = std::max<long>(1, static_cast<long>(r.timeout.count()));
        // Clamped to at least 1 because libcurl reads 0 as its own default connection timeout, not
        // as no time at all.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // This option takes whole seconds, so the timeout is rounded up: 1500 ms becomes (1500 +
        // 999) / 1000 = 2 s, while 60000 ms stays 60 s.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (ms + 999) / 1000));
        if (r.deadline)
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(r.deadline->count())));

        // Refuses an answer early when its announced length is over the cap; onBody covers answers
        // that announce no length.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->maxBody));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        if (t->mark) {
            curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Impl::onSocket);
            curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
        }

        if (r.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
            // Without this libcurl would wait for a body that an answer to HEAD does not carry.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (r.method == "POST") {
                curl_easy_setopt(e, CURLOPT_POST, 1L);
            } else {
                // Replaces only the verb: a PUT or DELETE is sent through libcurl's POST handling,
                // body included.
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            }
            // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise
            // the copy would stop at the first zero byte of the body.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
        }

        bool hasContentType = false;
        for (const auto& [name, value] : r.headers) {
            if (equalsIgnoringCase(name, "Content-Type")) hasContentType = true;
            // libcurl takes "Name:" as an order to drop that header, and "Name;" as a header with
            // an empty value. So ("X-Flag", "") is passed as "X-Flag;" and goes out as "X-Flag:".
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t->headerList = curl_slist_append(t->headerList, line.c_str());
        }
        // No "Expect: 100-continue" round trip, and no form content type that the caller did not ask for.
        t->headerList = curl_slist_append(t->headerList, "Expect:");
        if (!hasContentType && r.method != "GET" && r.method != "HEAD")
            t->headerList = curl_slist_append(t->headerList, "Content-Type:");
        // libcurl does not copy the list, so the Transfer owns it until the handle is cleaned up.
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

        CURLMcode added = curl_multi_add_handle(multi, e);
        if (added != CURLM_OK) {
            complete(std::move(t), unexpected(URLError{URLErrorCode::other, curl_multi_strerror(added)}));
            return;
        }
        active.emplace(e, std::move(t));
    }

    void finish(std::unique_ptr<Transfer> t, CURLcode code) {
        // Success means that an answer arrived in full, whatever its status: a 404 or 500 comes
        // back as a response, and the caller has to check statusCode.
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->response.statusCode = status;
            HTTPResponse response = std::move(t->response);
            complete(std::move(t), std::move(response));
            return;
        }
        std::string description = curl_easy_strerror(code);
        if (t->errorBuffer[0]) description += std::string(": ") + t->errorBuffer;

        URLErrorCode kind = URLErrorCode::other;
        // Our own callbacks' reasons are tested before libcurl's code, which would say only that a
        // callback failed or a write was refused.
        if (t->markErrno != 0) {
            kind = URLErrorCode::socketMark;
            description = "Cannot mark the socket (SO_MARK): " + std::string(std::strerror(t->markErrno));
        } else if (t->tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            kind = URLErrorCode::bodyTooLarge;
            description = "The answer is larger than " + std::to_string(t->maxBody) + " bytes";
        } else {
            switch (code) {
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_URL_MALFORMAT:
                kind = URLErrorCode::invalidURL;
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
                kind = URLErrorCode::cannotConnect;
                break;
            case CURLE_OPERATION_TIMEDOUT:
                kind = URLErrorCode::timedOut;
                break;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            // An unreadable CA file counts as a TLS failure as well, since the peer cannot be
            // verified without it.
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_ENGINE_INITFAILED:
            case CURLE_SSL_ENGINE_NOTFOUND:
            case CURLE_SSL_ENGINE_SETFAILED:
            case CURLE_SSL_SHUTDOWN_FAILED:
                kind = URLErrorCode::tlsFailure;
                break;
            default:
                break;
            }
        }
        complete(std::move(t), unexpected(URLError{kind, std::move(description)}));
    }

    /// Hands the result to the worker thread; the transfer's handle is released here, on this thread.
    void complete(std::unique_ptr<Transfer> t, URLResult result) {
        // Taken out before the Transfer is destroyed. The result is a separate object, so the
        // connection's handle is released without waiting for the completion to run.
        URLCompletion completion = std::move(t->completion);
        t.reset();
        if (!completion) return;
        worker.post([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    }
};

URLSession::URLSession(URLSessionConfiguration configuration)
    : m_configuration(configuration), m_impl(std::make_unique<Impl>(std::move(configuration))) {}

URLSession::~URLSession() = default;

URLTaskID URLSession::dataTask(URLRequest request, URLCompletion completion) {
    auto t = std::make_unique<Transfer>();
    // Kept in a local because submit() takes the Transfer away. The completion may run before this
    // method returns, so it cannot count on the caller having stored the id.
    const URLTaskID id = m_impl->nextId++;
    t->id = id;
    t->request = std::move(request);
    t->completion = std::move(completion);
    m_impl->submit(std::move(t));
    return id;
}

void URLSession::cancel(URLTaskID task) {
    m_impl->cancelOne(task);
}

void URLSession::cancelAll() {
    m_impl->cancelAll(false);
}

void URLSession::invalidateAndCancel() {
    m_impl->cancelAll(true);
}

URLResult URLSession::send(URLRequest request) {
    std::promise<URLResult> promise;
    auto future = promise.get_future();
    // The promise is captured by reference, which holds because get() keeps this frame alive until
    // the completion sets the value. Called from a completion, it would block the very thread that
    // has to run that completion; from a progress callback, it would block the network thread.
    dataTask(std::move(request), [&promise](URLResult result) { promise.set_value(std::move(result)); });
    return future.get();
}

namespace {
std::mutex g_sharedMutex;
std::shared_ptr<URLSession> g_shared;
} // namespace

std::shared_ptr<URLSession> URLSession::shared() {
    std::lock_guard lock(g_sharedMutex);
    // Created on first use, under the lock, so that concurrent first callers get the same session.
    if (!g_shared) g_shared = std::make_shared<URLSession>();
    return g_shared;
}

void URLSession::installShared(std::shared_ptr<URLSession> session) {
    std::lock_guard lock(g_sharedMutex);
    // Those who already hold the earlier session keep using it. Installing null makes the next
    // shared() create a default one.
    g_shared = std::move(session);
}

} // namespace tw::platform
