#include "platform/process/FlowOwnerMap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#if TARNWICK_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "platform/process/FlowOwner.skel.h"
#endif

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace tw::platform {

namespace {

/// Undoes mountinfo's octal escapes ("\040" for a space).
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Keep in step with flow_key and flow_owner in bpf/FlowOwner.bpf.c.
struct FlowOwnerKey {
    std::uint64_t netns = 0;
    std::uint8_t local[16] = {};
    std::uint8_t remote[16] = {};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint32_t pad = 0;
};
static_assert(sizeof(FlowOwnerKey) == 48);

struct FlowOwnerValue {
    std::uint32_t pid;
    std::uint32_t uid;
    std::uint64_t startBootNs;
    std::uint64_t execId;
};
static_assert(sizeof(FlowOwnerValue) == 24);

/// The inode of the first pid namespace (the kernel's PROC_PID_INIT_INO).
constexpr std::uint64_t kInitialPidNamespaceInode = 0xEFFFFFFCu;

/// The pid namespace whose ids our /proc shows, as the kernel's helper for namespaced ids takes it: the nsfs
/// device in the kernel's own encoding and the inode; both 0 for the first pid namespace.
struct PidNamespace {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

/// How many pid namespaces lie from the one /proc was mounted for down to ours, both counted: the ids in the
/// NSpid line of our status. 1: /proc shows our own namespace.
std::size_t procNamespaceDepth() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream ids(line.substr(6));
        std::size_t count = 0;
        for (std::string id; ids >> id;)
            ++count;
        return count;
    }
    return 0;
}

std::optional<PidNamespace> procPidNamespace(std::string* why) {
    // Our /proc usually shows our own pid namespace. Where it shows an outer one (a pid namespace entered
    // without mounting its /proc), process 1 of that /proc is the first process of that namespace and lives
    // in it, though it may not let us look.
    const std::size_t depth = procNamespaceDepth();
    const char* file = depth == 1 ? "/proc/self/ns/pid" : "/proc/1/ns/pid";
    struct stat st {};
    if (depth == 0 || ::stat(file, &st) != 0) {
        *why = std::string("cannot tell which pid namespace /proc shows: ") +
               (depth == 0 ? std::string("no NSpid in /proc/self/status")
                           : file + std::string(": ") + std::strerror(errno));
        return std::nullopt;
    }
    if (st.st_ino == kInitialPidNamespaceInode) return PidNamespace{};
    return PidNamespace{(static_cast<std::uint64_t>(major(st.st_dev)) << 20) | minor(st.st_dev), st.st_ino};
}

/// An address in the map's form: IPv6 as it is, IPv4 mapped into IPv6.
bool mappedAddress(const std::string& text, std::uint8_t out[16]) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        std::memcpy(out + 12, &v4, 4);
        return true;
    }
    return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

} // namespace

std::optional<std::filesystem::path> cgroup2Mount(const std::filesystem::path& mountinfo) {
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream before(line.substr(0, dash));
        std::string id, parent, device, root, point;
        if (!(before >> id >> parent >> device >> root >> point)) continue;
        if (root != "/") continue; // a bind mount of a sub-tree sees only part of the processes
        return std::filesystem::path(unescape(point));
    }
    return std::nullopt;
}

#if TARNWICK_HAVE_BPF

struct FlowOwnerMap::State {
    tw_flow_owner_bpf* skeleton = nullptr;
    bpf_link* link = nullptr;
    int mapFd = -1;
    std::uint64_t netns = 0;
};

std::unique_ptr<FlowOwnerMap> FlowOwnerMap::open(std::string* whyNot) {
    auto fail = [&](std::string why) -> std::unique_ptr<FlowOwnerMap> {
        if (whyNot) *whyNot = std::move(why);
        return nullptr;
    };
    auto mount = cgroup2Mount();
    if (!mount) return fail("no cgroup v2 hierarchy is mounted");

    // The namespace whose flows we are asked about.
    std::uint64_t netns = 0;
    {
        int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof netns;
        int rc = probe < 0 ? -1 : ::getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &netns, &length);
        int err = errno;
        if (probe >= 0) ::close(probe);
        if (rc != 0) return fail(std::string("the network namespace has no cookie: ") + std::strerror(err));
    }

    std::string why;
    const auto pidNamespace = procPidNamespace(&why);
    if (!pidNamespace) return fail(why);

    libbpf_set_print([](libbpf_print_level, const char*, va_list) { return 0; }); // failures are reported below
    auto state = std::make_unique<State>();
    state->netns = netns;
    state->skeleton = tw_flow_owner_bpf__open();
    if (!state->skeleton) return fail(std::string("the BPF program cannot be opened: ") + std::strerror(errno));
    state->skeleton->rodata->pidns_dev = pidNamespace->device;
    state->skeleton->rodata->pidns_ino = pidNamespace->inode;
    if (tw_flow_owner_bpf__load(state->skeleton) != 0) {
        int err = errno;
        tw_flow_owner_bpf__destroy(state->skeleton);
        // Kernels before 6.10 do not offer the helper for namespaced ids to this kind of program.
        return fail(std::string("the kernel refused the BPF program") +
                    (pidNamespace->inode ? " for a pid namespace of its own" : "") + ": " + std::strerror(err));
    }
    int cgroup = ::open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup < 0) {
        int err = errno;
        tw_flow_owner_bpf__destroy(state->skeleton);
        return fail("cannot open " + mount->string() + ": " + std::strerror(err));
    }
    state->link = bpf_program__attach_cgroup(state->skeleton->progs.record_flow_owner, cgroup);
    int err = errno;
    ::close(cgroup);
    if (!state->link) {
        tw_flow_owner_bpf__destroy(state->skeleton);
        return fail("cannot attach the BPF program at " + mount->string() + ": " + std::strerror(err));
    }
    state->mapFd = bpf_map__fd(state->skeleton->maps.flow_owners);
    return std::unique_ptr<FlowOwnerMap>(new FlowOwnerMap(std::move(state)));
}

FlowOwnerMap::~FlowOwnerMap() {
    if (!m_state) return;
    if (m_state->link) bpf_link__destroy(m_state->link);
    if (m_state->skeleton) tw_flow_owner_bpf__destroy(m_state->skeleton);
}

std::optional<FlowOwner> FlowOwnerMap::lookup(const FlowAddresses& flow) const {
    FlowOwnerKey key;
    key.netns = m_state->netns;
    if (!mappedAddress(flow.localAddress, key.local) || !mappedAddress(flow.remoteAddress, key.remote)) {
        return std::nullopt;
    }
    key.localPort = flow.localPort;
    key.remotePort = flow.remotePort;
    FlowOwnerValue value{};
    if (bpf_map_lookup_elem(m_state->mapFd, &key, &value) != 0) return std::nullopt;
    // Id 0: the process lives outside the pid namespace of our /proc, which cannot name it by that id.
    if (value.pid == 0) return std::nullopt;
    return FlowOwner{static_cast<int>(value.pid), value.uid, value.startBootNs, value.execId};
}

#else

struct FlowOwnerMap::State {};

std::unique_ptr<FlowOwnerMap> FlowOwnerMap::open(std::string* whyNot) {
    if (whyNot) *whyNot = "this build has no BPF support";
    return nullptr;
}

FlowOwnerMap::~FlowOwnerMap() = default;

std::optional<FlowOwner> FlowOwnerMap::lookup(const FlowAddresses&) const { return std::nullopt; }

#endif

FlowOwnerMap::FlowOwnerMap(std::unique_ptr<State> state) : m_state(std::move(state)) {}

} // namespace tw::platform
