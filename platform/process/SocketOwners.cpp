/*
 * Finds the process behind a socket inode by reading descriptor links under m_procRoot, and
 * remembers the answers. pidOfSocket goes from cheap to costly: the cached holder, the last
 * descriptor of each known process, a scan of the known processes, then a scan of the others. Two
 * maps work together: m_holders leads from an inode to its holder, and m_known lists for a process
 * the inodes filed under it, so that forget can take them out again. Every successful lookup
 * leaves through found, which updates both. The public methods take m_mutex; forget, scan and
 * found run under it without locking again.
 */
#include "platform/process/SocketOwners.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace tw::platform {

namespace {

/// The inode of a "socket:[12345]" link target.
std::optional<std::uint64_t> socketInode(std::string_view target) {
    constexpr std::string_view kPrefix = "socket:[";
    if (!target.starts_with(kPrefix) || !target.ends_with("]")) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // "socket:[12345]" has 14 characters: less the 8 of the prefix and the closing bracket, 5
    // digits are left.
    const std::string_view digits = target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
    // The largest 64-bit number has 20 digits. "socket:[]" leaves no digits and is refused as
    // well.
    if (digits.empty() || digits.size() > 20) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Tells process and descriptor entries from names such as "." and "self". A sign is refused too,
// so atoi gets only digits.
bool isNumber(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (; *name; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

SocketOwners::SocketOwners(std::string procRoot, std::size_t maxEntries)
    : m_procRoot(std::move(procRoot)), m_maxEntries(maxEntries) {}

bool SocketOwners::holds(const Holder& h, std::uint64_t inode) const {
    const std::string link = m_procRoot + "/" + std::to_string(h.pid) + "/fd/" + std::to_string(h.fd);
    char target[64];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
    // readlink adds no terminator and cuts a long target silently, so a result that fills the
    // buffer may be incomplete. A socket link needs at most 8 + 20 + 1 = 29 characters.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) {
        return false;
    }
    const auto found = socketInode(std::string_view(target, static_cast<std::size_t>(n)));
    return found && *found == inode;
}

void SocketOwners::forget(int pid) {
    const auto it = m_known.find(pid);
    if (it == m_known.end()) {
        return;
    }
    // The set may still name an inode whose entry is gone or has since been filed under another
    // process, so only entries with this pid are erased.
    for (std::uint64_t socket : it->second.sockets) {
        if (const auto h = m_holders.find(socket); h != m_holders.end() && h->second.pid == pid) {
            m_holders.erase(h);
        }
    }
    // lastFd, lastInode and lastFound stay, so the quick try at the last descriptor still works
    // after a rescan.
    it->second.sockets.clear();
}

int SocketOwners::found(std::uint64_t inode, const Holder& holder) {
    Known& known = m_known[holder.pid];
    // If pid 42 last held inode 100 at descriptor 7 and now holds 200 there, the entry for 100 is
    // dropped. A new record has lastFd -1, which matches no real descriptor.
    if (known.lastFd == holder.fd && known.lastInode != inode) {
        // The descriptor holds another socket now: the one it held before is closed.
        if (const auto old = m_holders.find(known.lastInode);
            old != m_holders.end() && old->second.pid == holder.pid && old->second.fd == holder.fd) {
            m_holders.erase(old);
            known.sockets.erase(known.lastInode);
        }
    }
    m_holders.insert_or_assign(inode, holder);
    known.sockets.insert(inode);
    known.lastFd = holder.fd;
    known.lastInode = inode;
    known.lastFound = ++m_finds;
    return holder.pid;
}

std::size_t SocketOwners::cachedSockets() const {
    std::lock_guard lock(m_mutex);
    return m_holders.size();
}

std::size_t SocketOwners::knownProcesses() const {
    std::lock_guard lock(m_mutex);
    return m_known.size();
}

bool SocketOwners::scan(int pid, std::uint64_t inode) {
    // Must come before the reading: try_emplace would otherwise meet this process's own old
    // entries, leave them out of `held`, and a later forget could not remove them.
    forget(pid);
    const std::string dir = m_procRoot + "/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        // A directory that cannot be opened does not prove the process gone, so its record is
        // dropped only when the process entry is missing too.
        if (!processExists(pid)) {
            m_known.erase(pid);
        }
        return false;
    }
    bool found = false;
    std::unordered_set<std::uint64_t> held;
    const int dirFd = ::dirfd(d);
    while (const dirent* entry = ::readdir(d)) {
        if (!isNumber(entry->d_name)) {
            continue;
        }
        char target[64];
        const ssize_t n = ::readlinkat(dirFd, entry->d_name, target, sizeof(target));
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) {
            continue;
        }
        const auto socket = socketInode(std::string_view(target, static_cast<std::size_t>(n)));
        if (!socket) {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        // The first holder seen keeps the socket (a forked child shares its parent's sockets).
        if (m_holders.try_emplace(*socket, Holder{pid, fd}).second) {
            held.insert(*socket);
        }
        // Tested apart from the insertion, so a socket already filed under another process counts
        // too. Either way m_holders has an entry for it, which the callers' at(inode) needs.
        if (*socket == inode) {
            found = true;
        }
    }
    ::closedir(d);
    if (held.empty()) {
        // Nothing to look at there next time, unless a socket is found for it later.
        if (const auto it = m_known.find(pid); it != m_known.end() && it->second.lastFd < 0) {
            m_known.erase(it);
        }
    } else {
        m_known[pid].sockets = std::move(held);
    }
    return found;
}

bool SocketOwners::processExists(int pid) const {
    struct stat st {};
    return ::stat((m_procRoot + "/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::vector<int> SocketOwners::allPids() const {
    std::vector<int> pids;
    DIR* d = ::opendir(m_procRoot.c_str());
    if (d == nullptr) {
        return pids;
    }
    while (const dirent* entry = ::readdir(d)) {
        if (isNumber(entry->d_name)) {
            pids.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(d);
    return pids;
}

std::optional<int> SocketOwners::pidOfSocket(std::uint64_t inode, std::uint32_t uid) {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_holders.find(inode); it != m_holders.end()) {
        if (holds(it->second, inode)) {
            return found(inode, it->second);
        }
        // The stale entry has to go before the scans, because try_emplace would keep it and the
        // old holder would be returned.
        m_holders.erase(it);
    }
    // The limit is checked only here, before new reading, so a scan may go past it until the next
    // miss. Both maps are emptied together because the sets in m_known refer to m_holders.
    if (m_holders.size() > m_maxEntries) {
        m_holders.clear();
        m_known.clear();
    }

    // The processes that held sockets, the one most recently found first.
    std::vector<std::pair<std::uint64_t, int>> order;
    order.reserve(m_known.size());
    for (const auto& [pid, known] : m_known) {
        order.emplace_back(known.lastFound, pid);
    }
    // Processes that were scanned but never gave an answer have lastFound 0 and come last.
    std::sort(order.begin(), order.end(), std::greater<>());
    std::unordered_set<int> known;
    for (auto& [when, pid] : order) {
        known.insert(pid);
        const int fd = m_known[pid].lastFd;
        if (fd < 0) {
            continue;
        }
        if (holds(Holder{pid, fd}, inode)) {
            return found(inode, Holder{pid, fd});
        }
        if (!processExists(pid)) {
            forget(pid);
            m_known.erase(pid);
            // Marks the process as gone for the scan below. `order` is a copy, so erasing from
            // m_known does not disturb the loop.
            pid = -1;
        }
    }
    for (const auto& [when, pid] : order) {
        if (pid >= 0 && scan(pid, inode)) {
            return found(inode, m_holders.at(inode));
        }
    }

    // Then the owner's other processes, newest first, then the rest.
    std::vector<int> pids = allPids();
    std::sort(pids.begin(), pids.end(), std::greater<int>());
    std::vector<int> others;
    for (int pid : pids) {
        if (known.count(pid) != 0) {
            continue;
        }
        struct stat st {};
        const std::string path = m_procRoot + "/" + std::to_string(pid);
        // A process that vanished since the listing fails stat and lands in `others`, where its
        // scan simply finds nothing.
        if (::stat(path.c_str(), &st) == 0 && st.st_uid == uid) {
            if (scan(pid, inode)) {
                return found(inode, m_holders.at(inode));
            }
        } else {
            others.push_back(pid);
        }
    }
    for (int pid : others) {
        if (scan(pid, inode)) {
            return found(inode, m_holders.at(inode));
        }
    }
    return std::nullopt;
}

} // namespace tw::platform
