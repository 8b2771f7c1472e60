/*
 * Serves typed values from a cached copy of a JSON file and reloads the copy when the file's stamp
 * (device, inode, size, modification time) differs from the one last seen. Reads take m_mutex,
 * refresh through reloadIfChanged and copy the result out. The changing methods hand a small
 * function to modify, which applies it to a private copy, writes that to disk and only then
 * publishes it in the cache. Locks are taken in the order m_writeMutex, file lock, m_mutex, and
 * new code must keep to it.
 */
#include "platform/defaults/DefaultsSuite.h"

#include "platform/oslog/OSLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace tw::platform {
namespace {

/// Holds an exclusive advisory lock on a file for as long as it lives.
class FileLock {
public:
    // Blocks until the current holder lets go. On failure the descriptor stays -1, so the caller
    // has to ask locked() before relying on the lock.
    explicit FileLock(const fs::path& path) {
        // A flock lock belongs to the open file description, so a started program that inherited
        // the descriptor could keep the lock beyond this process's death; O_CLOEXEC prevents that.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (m_fd < 0) return;
        while (::flock(m_fd, LOCK_EX) != 0) {
            // A signal that interrupts the wait is no failure; the loop simply waits again.
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// write may take only part of the text: when 4 of 10 bytes are accepted, the pointer moves on by 4
// and the loop goes round for the other 6. False leaves a partial file, which modify removes.
bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A rename changes the directory, and flushing the file does not cover that; without this step a
// crash could bring the old file back. It is best effort, since the new contents are already in
// place when it runs.
void syncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

fs::path containerDirectory(const std::string& group, ContainerRole role) {
    const char* root = std::getenv(kContainerRootEnv);
    // Tested before the role, so the override moves both containers, each into its own
    // subdirectory.
    if (root && *root) return fs::path(root) / (role == ContainerRole::extension ? "extension" : "app") / group;
    if (role == ContainerRole::extension) return fs::path("/var/lib") / group;
    // Unset and empty variables are treated alike. For an app with group "g", no XDG_DATA_HOME and
    // HOME=/home/u, the result is /home/u/.local/share/g.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg) / group;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share" / group;
    return fs::path("/tmp") / group;
}

DefaultsSuite::DefaultsSuite(fs::path path) : m_path(std::move(path)) {
    // The lock has a file of its own because each write renames a new file over the suite. A lock
    // on the suite itself would stay with the replaced inode and no longer exclude a process that
    // opens the new one.
    m_lockPath = m_path;
    // += extends the file name, where /= would add a path component: prefs.json gives
    // prefs.json.lock.
    m_lockPath += ".lock";
}

fs::path DefaultsSuite::filePath(const std::string& name, const std::string& group, ContainerRole role) {
    // For name "prefs", group "g" and the extension role, without the root override, this is
    // /var/lib/g/Library/Preferences/prefs.json.
    return containerDirectory(group, role) / "Library" / "Preferences" / (name + ".json");
}

std::shared_ptr<DefaultsSuite> DefaultsSuite::open(const std::string& name, const std::string& group,
                                                   ContainerRole role) {
    return openFile(filePath(name, group, role));
}

std::shared_ptr<DefaultsSuite> DefaultsSuite::openFile(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        oslog::defaultLog().error("Defaults: cannot create %{public}s: %{public}s", file.parent_path().string(),
                                  ec.message());
        return nullptr;
    }
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<DefaultsSuite> suite(new DefaultsSuite(file));
    std::lock_guard lock(suite->m_mutex);
    PropertyDictionary values;
    FileStamp stamp;
    if (!suite->readFile(values, stamp)) {
        if (!fs::exists(file)) return nullptr; // unreadable for another reason (permissions)
        // A damaged file is moved aside, never overwritten, so nothing in it is lost.
        fs::path aside = file;
        aside += ".damaged-" + std::to_string(std::time(nullptr));
        fs::rename(file, aside, ec);
        // When the move fails the caller gets no suite, because a later write through one would
        // replace the damaged file.
        if (ec) return nullptr;
        oslog::defaultLog().error("Defaults: %{public}s could not be read and was moved to %{public}s", file.string(),
                                  aside.string());
        values.clear();
        // The default stamp, with size -1, stands for "no file". reloadIfChanged computes the same
        // one while the file is absent, so no needless reload follows.
        stamp = FileStamp{};
    }
    suite->m_values = std::move(values);
    suite->m_stamp = stamp;
    return suite;
}

// An absent file is a success with no values. On failure both outputs keep what they held, so
// callers can go on with their old state.
bool DefaultsSuite::readFile(PropertyDictionary& out, FileStamp& stamp) const {
    int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            out.clear();
            stamp = FileStamp{};
            return true;
        }
        return false;
    }
    struct stat st {};
    // Asking the open descriptor, not the path, ties size and stamp to the very file being read,
    // even when another process renames a new one into place meanwhile.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that ended early or failed midway is refused, not parsed as if it were complete.
    if (got != text.size()) return false;

    PropertyDictionary values;
    if (!text.empty()) {
        // The last argument turns exceptions off; malformed text gives a discarded value instead.
        // A file of zero length skips this and counts as an empty suite.
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.is_object()) return false;
        for (const auto& [key, value] : json.items()) {
            auto pv = PropertyValue::fromJson(value);
            // One value that PropertyValue cannot hold, such as null, fails the whole file.
            // Skipping it would make the next write silently delete it.
            if (!pv) return false;
            values.emplace(key, std::move(*pv));
        }
    }
    out = std::move(values);
    stamp = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    return true;
}

// A failed read keeps both the old values and the old stamp, so the next call tries again. Readers
// ignore the result and serve what they have, while modify and synchronize pass the failure on.
bool DefaultsSuite::reloadIfChanged() const {
    struct stat st {};
    FileStamp now;
    // If stat fails, the stamp stays at its "no file" default. A suite deleted since the last read
    // therefore differs from m_stamp and is reloaded as empty.
    if (::stat(m_path.c_str(), &st) == 0) {
        now = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    }
    if (now == m_stamp) return true;
    PropertyDictionary values;
    FileStamp stamp;
    if (!readFile(values, stamp)) {
        oslog::defaultLog().error("Defaults: cannot read %{public}s; keeping the values read before", m_path.string());
        return false;
    }
    m_values = std::move(values);
    // This stamp comes from the descriptor that was read, not from the stat above, because the
    // file may have been replaced between the two.
    m_stamp = stamp;
    return true;
}

// Runs a whole read-change-write cycle. The change gets a private copy and runs without m_mutex
// held, so readers keep seeing the old values until the end; when writing fails, the change is
// never published.
template <typename Change> bool DefaultsSuite::modify(Change&& change) {
    // One writer at a time. Readers wait only while the values are swapped, never for the file lock, the
    // write or the flush: a reader on a program's main thread must not stall behind a slow disk.
    std::lock_guard writing(m_writeMutex);
    FileLock fileLock(m_lockPath);
    if (!fileLock.locked()) {
        oslog::defaultLog().error("Defaults: cannot lock %{public}s: %{public}s", m_lockPath.string(),
                                  std::strerror(errno));
        return false;
    }
    // Start from what is on disk now, so that another process's changes are kept (under the lock the
    // file cannot change, so what we read last is still current when its stamp is unchanged).
    PropertyDictionary values;
    {
        std::lock_guard lock(m_mutex);
        if (!reloadIfChanged()) {
            oslog::defaultLog().error("Defaults: cannot read %{public}s before writing; nothing written",
                                      m_path.string());
            return false;
        }
        values = m_values;
    }
    change(values);

    std::string text;
    text.reserve(1024);
    PropertyValue::appendJsonObject(text, values);

    // The temporary file must be in the same directory, since rename cannot cross file systems.
    // For prefs.json the template is .prefs.json.XXXXXX, and mkstemp overwrites the X's in place,
    // so tmpl then holds the real name.
    std::string tmpl = (m_path.parent_path() / ("." + m_path.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file readable by its owner alone; the fchmod below adds read access for
    // the group before the file takes the suite's name.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        oslog::defaultLog().error("Defaults: cannot create a file beside %{public}s: %{public}s", m_path.string(),
                                  std::strerror(errno));
        return false;
    }
    ::fchmod(fd, 0640);
    // The contents must reach the disk before the rename; otherwise a crash could leave the
    // suite's name on an incomplete file.
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    // rename swaps the file in one step, so another process opens either the whole old suite or
    // the whole new one.
    if (!ok || ::rename(tmpl.c_str(), m_path.c_str()) != 0) {
        oslog::defaultLog().error("Defaults: cannot write %{public}s: %{public}s", m_path.string(),
                                  std::strerror(errno));
        ::unlink(tmpl.c_str());
        return false;
    }
    syncDirectory(m_path.parent_path());

    struct stat st {};
    // Taken while the file lock is still held, so it describes the file just written and the next
    // read needs no reload. If it fails, the old stamp stays and the next read loads the file
    // again.
    const bool stamped = ::stat(m_path.c_str(), &st) == 0;
    std::lock_guard lock(m_mutex);
    if (stamped) {
        m_stamp = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::int64_t>(st.st_size),
                            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    }
    m_values = std::move(values);
    return true;
}

// Returns a copy made under the lock, so the result stays valid when another thread reloads or
// writes. The typed getters below are built on it.
std::optional<PropertyValue> DefaultsSuite::object(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    reloadIfChanged();
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> DefaultsSuite::string(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto s = v->string()) return *s;
    // Has to come before the test for a real, because real() also answers for integers. A boolean,
    // date or container gives nothing.
    if (auto i = v->integer()) return std::to_string(*i);
    if (v->type() == PropertyValue::Type::real) {
        std::ostringstream out;
        // The stream's default precision is six significant digits, so 3.14159265 becomes
        // "3.14159".
        out << *v->real();
        return out.str();
    }
    return std::nullopt;
}

std::optional<bool> DefaultsSuite::boolean(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto b = v->boolean()) return *b;
    // real() also converts integers, so a stored 5 or 0.5 is true and 0 is false.
    if (auto r = v->real()) return *r != 0;
    // The match is exact: "yes" gives false, not nothing.
    if (auto s = v->string()) return *s == "YES" || *s == "true" || *s == "1";
    return std::nullopt;
}

std::optional<std::int64_t> DefaultsSuite::integer(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto i = v->integer()) return *i;
    // The cast cuts towards zero: 2.9 gives 2 and -2.9 gives -2. A string gives nothing, even
    // "12".
    if (auto r = v->real()) return static_cast<std::int64_t>(*r);
    if (auto b = v->boolean()) return *b ? 1 : 0;
    return std::nullopt;
}

std::optional<Date> DefaultsSuite::date(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    return v->date();
}

// One lock covers refresh and copy, so the values belong to the same state of the file; separate
// calls of the getters don't promise that.
PropertyDictionary DefaultsSuite::dictionaryRepresentation() const {
    std::lock_guard lock(m_mutex);
    reloadIfChanged();
    return m_values;
}

bool DefaultsSuite::set(const std::string& key, const PropertyValue& value) {
    return modify([&](PropertyDictionary& values) { values[key] = value; });
}

bool DefaultsSuite::remove(const std::string& key) {
    return modify([&](PropertyDictionary& values) { values.erase(key); });
}

bool DefaultsSuite::update(const PropertyDictionary& toSet, const std::vector<std::string>& toRemove) {
    return modify([&](PropertyDictionary& values) {
        for (const auto& [k, v] : toSet)
            values[k] = v;
        // Removal runs last, so a key in both lists ends up removed.
        for (const auto& k : toRemove)
            values.erase(k);
    });
}

bool DefaultsSuite::replaceAll(const PropertyDictionary& replacement, const std::vector<std::string>& keep) {
    return modify([&](PropertyDictionary& values) {
        // Built beside the current values, because the kept keys are still looked up in them.
        PropertyDictionary next = replacement;
        // A listed key keeps its current state, even if that is absence. With {a:1} stored,
        // replacement {a:2, b:3} and keep [a, b], the result is {a:1}: b is not there now, so it
        // is dropped.
        for (const auto& k : keep) {
            auto it = values.find(k);
            if (it != values.end())
                next[k] = it->second;
            else
                next.erase(k);
        }
        values = std::move(next);
    });
}

bool DefaultsSuite::synchronize() {
    std::lock_guard lock(m_mutex);
    return reloadIfChanged();
}

} // namespace tw::platform
