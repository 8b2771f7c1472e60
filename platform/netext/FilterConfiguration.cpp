/*
 * Converts the filter switches between JSON text and a struct, replaces the file on disk in one
 * step, and watches its directory for changes. Loading goes through parse and saving through
 * encode, so both directions share the same keys. The monitor's start opens its descriptors before
 * it launches the thread; loop then waits on inotify and an eventfd together, and stop signals the
 * eventfd and joins. The callback receives no contents, only the news that the file may have
 * changed.
 */
#include "platform/netext/FilterConfiguration.h"

#include "platform/oslog/OSLog.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace tw::platform {

namespace fs = std::filesystem;

// An absent key keeps the struct's default, an unknown key is ignored, and a wrong type fails the
// whole parse. {"enabled": true} leaves the other three switches true, while {"enabled": 1} is an
// error because a number is not a boolean.
Expected<FilterConfiguration, std::string> FilterConfiguration::parse(const std::string& text) {
    // With exceptions turned off, malformed text comes back as a discarded value.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return unexpected(std::string("not a JSON object"));
    FilterConfiguration config;
    for (auto [key, field] :
         {std::pair{"enabled", &config.enabled}, std::pair{"filterSockets", &config.filterSockets},
          std::pair{"filterPackets", &config.filterPackets}, std::pair{"provider", &config.provider}}) {
        auto it = json.find(key);
        if (it == json.end()) continue;
        if (!it->is_boolean()) return unexpected("\"" + std::string(key) + "\" must be true or false");
        *field = it->get<bool>();
    }
    if (auto it = json.find("localizedDescription"); it != json.end()) {
        if (!it->is_string()) return unexpected(std::string("\"localizedDescription\" must be a string"));
        config.localizedDescription = it->get<std::string>();
    }
    return config;
}

Expected<FilterConfiguration, std::string> FilterConfiguration::load(const fs::path& file) {
    std::error_code ec;
    // Only a file known to be absent means "never switched on". When the check itself fails, the
    // open below is still tried, so an unreadable file becomes an error and not a filter that is
    // off.
    if (!fs::exists(file, ec) && !ec) return FilterConfiguration{.provider = false};
    std::ifstream in(file, std::ios::binary);
    if (!in) return unexpected(file.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse(text.str());
    if (!parsed) return unexpected(file.string() + ": " + parsed.error());
    return parsed;
}

std::string FilterConfiguration::encode() const {
    // The replace handler substitutes invalid UTF-8 in the description, where the default handler
    // would throw.
    return nlohmann::json{{"enabled", enabled},
                          {"filterSockets", filterSockets},
                          {"filterPackets", filterPackets},
                          {"provider", provider},
                          {"localizedDescription", localizedDescription}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The temporary file sits beside the target, so the rename stays on one file system and a reader
// finds either the old contents or the complete new ones.
bool FilterConfiguration::save(const fs::path& file) const {
    std::error_code ec;
    // A failure here is not reported separately; it shows when the open fails.
    fs::create_directories(file.parent_path(), ec);
    fs::path temporary = file;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string text = encode() + "\n";
    // A short write counts as failure. The flush comes before the rename so that the final name is
    // not given to data still waiting to reach the disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even when the write has failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

FilterConfigurationMonitor::FilterConfigurationMonitor(fs::path file, std::function<void()> changed)
    : m_file(std::move(file)), m_changed(std::move(changed)) {}

FilterConfigurationMonitor::~FilterConfigurationMonitor() {
    stop();
}

std::optional<std::string> FilterConfigurationMonitor::start() {
    // A second start while the thread exists changes nothing; after stop, the monitor can be
    // started again.
    if (m_thread.joinable()) return std::nullopt;
    std::error_code ec;
    fs::create_directories(m_file.parent_path(), ec);
    // Non-blocking reads let the loop drain the queue until nothing is left.
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) return std::string("inotify: ") + std::strerror(errno);
    // The file is replaced by rename, so the directory is watched, not the file.
    if (::inotify_add_watch(m_inotify, m_file.parent_path().c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) < 0) {
        std::string why = m_file.parent_path().string() + ": " + std::strerror(errno);
        ::close(m_inotify);
        m_inotify = -1;
        return why;
    }
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { loop(); });
    return std::nullopt;
}

// Can be called repeatedly, but not from the callback, which would make the thread join itself.
// The join precedes the closes so that the loop never polls a descriptor number that has been
// closed or reused.
void FilterConfigurationMonitor::stop() {
    if (m_thread.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_stopFd, &one, sizeof one);
        m_thread.join();
    }
    if (m_inotify >= 0) ::close(m_inotify);
    if (m_stopFd >= 0) ::close(m_stopFd);
    m_inotify = m_stopFd = -1;
}

void FilterConfigurationMonitor::loop() {
    const std::string name = m_file.filename().string();
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            oslog::defaultLog().error("Agent: Filter configuration watch failed: %{public}@", std::strerror(errno));
            return;
        }
        // Stopping goes before pending events, which are then not reported.
        if (fds[1].revents) return;
        bool ours = false;
        // Events that are already queued are drained first, so a burst of them leads to one
        // callback.
        for (;;) {
            ssize_t n = ::read(m_inotify, buffer.data(), buffer.size());
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                // Other files in the directory, including the ".tmp" file that save writes, do not
                // match the name.
                if (event->len > 0 && name == event->name) ours = true;
                // An overflow means events were lost and carries no file name, so a change is
                // assumed.
                if (event->mask & IN_Q_OVERFLOW) ours = true;
                // Records vary in size: len covers the name with its null padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (ours && m_changed) m_changed();
    }
}

} // namespace tw::platform
