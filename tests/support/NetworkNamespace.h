#pragma once

// Network namespaces for tests: nothing a test sends from inside one can leave the machine, and whatever it sets
// up there (addresses, routes, firewall rules) goes away with the namespace.
//
//   networkNamespaceUnavailable()  why namespaces cannot be used here, for GTEST_SKIP
//   Netns                          one named namespace ("ip netns"), loopback up, deleted at the end
//   EnterNetns                     the calling thread inside a named namespace for a while
//   runInIsolatedNetwork()         a piece of a test in a child process, in a namespace of its own
//   addDefaultRoute()              a route off loopback there, for code that waits for a usable network
//
// NetnsPair.h joins two named namespaces by a veth pair.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw::testing {

/// Why network namespaces cannot be used here (not root, no namespace support in the kernel, namespaces
/// refused, no ip tool), or nothing when they can. Worked out once per process.
std::optional<std::string> networkNamespaceUnavailable();

/// One named network namespace, "<prefix>-<pid>-<n>", with its loopback up. Deleted with everything in it by
/// the destructor (and by remove()); processes still inside keep it alive, so stop them first.
class Netns {
public:
    /// Creates the namespace. Check ok() afterwards.
    explicit Netns(const std::string& prefix);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& name() const { return m_name; }
    /// The file that stands for the namespace (for setns).
    std::string path() const { return "/run/netns/" + m_name; }

    /// Runs "ip -n <name> <arguments>" (the arguments separated by spaces); true on success. On failure the
    /// command and its output go to `error`, when given and still empty.
    bool ip(const std::string& arguments, std::string* error = nullptr) const;
    /// Runs a program inside the namespace ("ip netns exec") and waits for it; its exit status and output.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
    /// Runs `body` on a thread of its own that has entered the namespace, and waits for it. Sockets and
    /// threads that `body` makes stay in the namespace. False, with `body` not run, when it cannot be entered.
    bool onThread(const std::function<void()>& body) const;

    void remove();

private:
    std::string m_name;
    std::string m_error;
    bool m_created = false;
};

/// Moves the calling thread into a named network namespace for its lifetime, then back. Sockets made
/// meanwhile stay in that namespace; programs started meanwhile run in it.
class EnterNetns {
public:
    explicit EnterNetns(const std::string& netns);
    ~EnterNetns();
    EnterNetns(const EnterNetns&) = delete;
    EnterNetns& operator=(const EnterNetns&) = delete;
    bool ok() const { return m_ok; }

private:
    int m_original = -1;
    bool m_ok = false;
};

/// Forks; the child enters a new network namespace that has only its loopback (brought up) and runs `body`,
/// whose result is the child's exit code (0 = passed). Returns that code, or 255 when the child could not be
/// set up or died. The body reports details on stderr; it must not rely on threads of the parent.
int runInIsolatedNetwork(const std::function<int()>& body);

/// For a body of runInIsolatedNetwork: makes the network usable by adding a veth pair (both ends in this
/// namespace, 192.0.2.1/24 on one, both up) and a default route through it to 192.0.2.2. Nothing sent there
/// leaves the namespace. False when a step fails (reported on stderr).
bool addDefaultRoute();

} // namespace tw::testing
