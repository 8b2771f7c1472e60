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
    const std::string_view digits = target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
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
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) {
        return false;
    }
    const auto found = socketInode(std::string_view(target, static_cast<std::size_t>(n)));
    return found && *found == inode;
}

bool SocketOwners::scan(int pid, std::uint64_t inode) {
    const std::string dir = m_procRoot + "/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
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
        m_holders.try_emplace(*socket, Holder{pid, fd});
        if (*socket == inode) {
            found = true;
        }
    }
    ::closedir(d);
    return found;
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
            return it->second.pid;
        }
        m_holders.erase(it);
    }
    if (m_holders.size() > m_maxEntries) {
        m_holders.clear();
    }

    std::unordered_set<int> known;
    for (const auto& [socket, holder] : m_holders) {
        known.insert(holder.pid);
    }
    for (int pid : known) {
        if (scan(pid, inode)) {
            return m_holders.at(inode).pid;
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
        if (::stat(path.c_str(), &st) == 0 && st.st_uid == uid) {
            if (scan(pid, inode)) {
                return m_holders.at(inode).pid;
            }
        } else {
            others.push_back(pid);
        }
    }
    for (int pid : others) {
        if (scan(pid, inode)) {
            return m_holders.at(inode).pid;
        }
    }
    return std::nullopt;
}

} // namespace tw::platform
