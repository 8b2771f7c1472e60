/*
 * Keeps a copy of the kernel's links, addresses and default routes over a netlink socket and
 * derives from it whether there is a way out and through which interfaces. One thread owns the
 * tables: it requests dumps one at a time, applies dump replies and change events through the same
 * handlers, and computes the path after each batch. Events that may have changed routes silently
 * queue a new route dump. The path is held back until the first round of dumps is over, then
 * stored under a mutex and given to the handler when it differs from the last one delivered.
 */
#include "platform/netlink/PathMonitor.h"

#include "platform/oslog/OSLog.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace tw::platform {

namespace {

const oslog::Logger& monitorLog() {
    static const oslog::Logger logger("com.tarnwick.macos.agent", "network");
    return logger;
}

enum class DumpKind { links, addresses, routes };

struct Link {
    std::string name;
    unsigned flags = 0;
    unsigned hardwareType = 0;
    InterfaceType type = InterfaceType::other;
    bool stale = false;
};

struct Address {
    int index = 0;
    std::uint8_t family = 0;
    std::uint8_t prefixLength = 0;
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t scope = 0;
    std::uint32_t flags = 0;
    bool stale = false;

    // Scope and flags are left out on purpose: when an address changes from tentative to usable,
    // the new message must find the existing row and update it, not add a second one.
    bool sameAs(const Address& o) const {
        return index == o.index && family == o.family && prefixLength == o.prefixLength && bytes == o.bytes;
    }
};

/// A default unicast route: the only routes the path depends on.
struct Route {
    std::uint8_t family = 0;
    std::uint32_t table = 0;
    std::uint32_t priority = 0;
    std::uint8_t tos = 0;
    std::array<std::uint8_t, 16> gateway{};
    std::vector<int> interfaces; // sorted output interfaces (several for a multipath route)
    bool stale = false;

    // Interface lists are compared element by element, which works because handleRoute sorts them
    // and removes duplicates first. The stale mark takes no part, so a dump can find the row it
    // confirms.
    bool sameAs(const Route& o) const {
        return family == o.family && table == o.table && priority == o.priority && tos == o.tos &&
               gateway == o.gateway && interfaces == o.interfaces;
    }
};

using AttributeTable = std::array<const nlattr*, 64>;

// Called by libmnl for each attribute. Types of 64 and above are skipped, since the table has no
// place for them, and a repeated type keeps its last occurrence.
int collectAttribute(const nlattr* attr, void* data) {
    auto* table = static_cast<AttributeTable*>(data);
    std::uint16_t type = mnl_attr_get_type(attr);
    if (type < table->size()) (*table)[type] = attr;
    return MNL_CB_OK;
}

// The payload must hold the fixed header before a caller may read it, so this has to succeed
// before the cast that follows in each handler. The collected pointers lead into the receive
// buffer and are good only until the next receive overwrites it.
bool parseAttributes(const nlmsghdr* nlh, std::size_t headerSize, AttributeTable& table) {
    table.fill(nullptr);
    if (mnl_nlmsg_get_payload_len(nlh) < headerSize) return false;
    return mnl_attr_parse(nlh, static_cast<unsigned>(headerSize), collectAttribute, &table) >= 0;
}

std::optional<std::uint32_t> u32(const nlattr* attr) {
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return std::nullopt;
    return mnl_attr_get_u32(attr);
}

// Copies at most 16 bytes. An IPv4 address fills the first four and leaves the rest zero, so whole
// arrays can be compared for both families; an absent attribute leaves the array as it was.
void copyAddress(const nlattr* attr, std::array<std::uint8_t, 16>& out) {
    if (!attr) return;
    std::size_t n = std::min<std::size_t>(mnl_attr_get_payload_len(attr), out.size());
    std::memcpy(out.data(), mnl_attr_get_payload(attr), n);
}

} // namespace

struct PathMonitor::State {
    mnl_socket* socket = nullptr;
    unsigned portId = 0;
    // Starts at 1, so a notification with sequence number 0 is not taken for a reply to the first
    // dump.
    std::uint32_t nextSeq = 1;

    std::map<int, Link> links;
    std::vector<Address> addresses;
    std::vector<Route> routes;

    std::deque<DumpKind> pendingDumps;
    bool dumpInFlight = false;
    DumpKind inFlightKind = DumpKind::links;
    std::uint32_t inFlightSeq = 0;
    bool inFlightInterrupted = false;
    bool initialDone = false;

    // Closing here also covers the early returns of start(), where the state is dropped before the
    // monitor takes it over.
    ~State() {
        if (socket) mnl_socket_close(socket);
    }

    void queueDump(DumpKind kind) {
        // A dump already waiting covers this request; one in flight may have started too early.
        if (std::find(pendingDumps.begin(), pendingDumps.end(), kind) != pendingDumps.end()) return;
        pendingDumps.push_back(kind);
    }

    void queueFullResync() {
        queueDump(DumpKind::links);
        queueDump(DumpKind::addresses);
        queueDump(DumpKind::routes);
    }

    // First half of a mark and sweep. Rows known before the dump are marked, each row reported
    // meanwhile is stored unmarked, and sweep() removes what is still marked. With links 1, 2 and
    // 3 known and a dump that lists 1 and 3, link 2 goes. Marked rows still count in
    // computePath(), so a refresh does not empty the path while it runs.
    void markStale(DumpKind kind) {
        switch (kind) {
        case DumpKind::links:
            for (auto& [index, link] : links)
                link.stale = true;
            break;
        case DumpKind::addresses:
            for (auto& a : addresses)
                a.stale = true;
            break;
        case DumpKind::routes:
            for (auto& r : routes)
                r.stale = true;
            break;
        }
    }

    void sweep(DumpKind kind) {
        switch (kind) {
        case DumpKind::links:
            for (auto it = links.begin(); it != links.end();)
                it = it->second.stale ? links.erase(it) : std::next(it);
            break;
        case DumpKind::addresses:
            std::erase_if(addresses, [](const Address& a) { return a.stale; });
            break;
        case DumpKind::routes:
            std::erase_if(routes, [](const Route& r) { return r.stale; });
            break;
        }
    }

    void clearStale(DumpKind kind) {
        switch (kind) {
        case DumpKind::links:
            for (auto& [index, link] : links)
                link.stale = false;
            break;
        case DumpKind::addresses:
            for (auto& a : addresses)
                a.stale = false;
            break;
        case DumpKind::routes:
            for (auto& r : routes)
                r.stale = false;
            break;
        }
    }

    // Sends the oldest waiting request unless a dump is running, because a netlink socket carries
    // one dump at a time. True also means there was nothing to send; false means the send failed,
    // and run() then ends its thread.
    bool startNextDump() {
        if (dumpInFlight || pendingDumps.empty()) return true;
        DumpKind kind = pendingDumps.front();
        pendingDumps.pop_front();

        // Holds the 16-byte netlink header and a family header of at most 16 bytes. The alignment
        // is needed because both are written through struct pointers.
        alignas(nlmsghdr) char buffer[256] = {};
        nlmsghdr* nlh = mnl_nlmsg_put_header(buffer);
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        nlh->nlmsg_seq = nextSeq++;
        switch (kind) {
        case DumpKind::links: {
            nlh->nlmsg_type = RTM_GETLINK;
            auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
            ifi->ifi_family = AF_UNSPEC;
            break;
        }
        case DumpKind::addresses: {
            nlh->nlmsg_type = RTM_GETADDR;
            auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
            ifa->ifa_family = AF_UNSPEC;
            break;
        }
        case DumpKind::routes: {
            nlh->nlmsg_type = RTM_GETROUTE;
            auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
            rtm->rtm_family = AF_UNSPEC;
            break;
        }
        }
        if (mnl_socket_sendto(socket, nlh, nlh->nlmsg_len) < 0) {
            monitorLog().error("Network monitor: dump request failed: %{public}s", std::strerror(errno));
            return false;
        }
        // Marked only once the request is out, so a failed send leaves no row waiting to be swept.
        // The replies cannot overtake the marks, as this same thread reads them later.
        markStale(kind);
        dumpInFlight = true;
        inFlightKind = kind;
        inFlightSeq = nlh->nlmsg_seq;
        inFlightInterrupted = false;
        return true;
    }

    // Sweeping is right only after a complete, undisturbed dump: after a partial one, a row that
    // was merely not reached would be deleted as if it were gone.
    void finishDump(bool completed) {
        dumpInFlight = false;
        if (completed && !inFlightInterrupted) {
            sweep(inFlightKind);
        } else {
            // The kernel's tables changed under the dump (or it failed): keep what we have and ask again.
            clearStale(inFlightKind);
            // Put at the front so the same table is read again before the other waiting ones. The
            // queue is then not empty, which also keeps initialDone from being set by this dump.
            if (completed) pendingDumps.push_front(inFlightKind);
        }
        if (!dumpInFlight && pendingDumps.empty()) initialDone = true;
    }

    // ---- messages ----

    void handleLink(const nlmsghdr* nlh, const std::filesystem::path& sysClassNet) {
        AttributeTable attrs;
        if (!parseAttributes(nlh, sizeof(ifinfomsg), attrs)) return;
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
        int index = ifi->ifi_index;
        if (nlh->nlmsg_type == RTM_DELLINK) {
            links.erase(index);
            std::erase_if(addresses, [&](const Address& a) { return a.index == index; });
            // A multipath route goes as a whole even if other hops remain. If it used interfaces 2
            // and 3 and link 3 is deleted, the dump queued below brings it back with 2 alone.
            std::erase_if(routes, [&](const Route& r) {
                return std::find(r.interfaces.begin(), r.interfaces.end(), index) != r.interfaces.end();
            });
            queueDump(DumpKind::routes);
            return;
        }
        Link link;
        if (attrs[IFLA_IFNAME] && mnl_attr_validate(attrs[IFLA_IFNAME], MNL_TYPE_NUL_STRING) >= 0) {
            link.name = mnl_attr_get_str(attrs[IFLA_IFNAME]);
        }
        link.flags = ifi->ifi_flags;
        link.hardwareType = ifi->ifi_type;
        link.type = classifyInterface(sysClassNet, link.name, link.hardwareType, link.flags);
        auto it = links.find(index);
        if (it != links.end()) {
            constexpr unsigned kStateFlags = IFF_UP | IFF_RUNNING;
            // IPv4 drops the routes of an interface that goes down without telling anyone: look again.
            if ((it->second.flags & kStateFlags) != (link.flags & kStateFlags)) queueDump(DumpKind::routes);
            // Replacing the whole entry takes over a new name or type and also clears the stale
            // mark, as a fresh Link starts unmarked.
            it->second = link;
        } else {
            links.emplace(index, link);
        }
    }

    void handleAddress(const nlmsghdr* nlh) {
        AttributeTable attrs;
        if (!parseAttributes(nlh, sizeof(ifaddrmsg), attrs)) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
        if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
        Address a;
        a.index = static_cast<int>(ifa->ifa_index);
        a.family = ifa->ifa_family;
        a.prefixLength = ifa->ifa_prefixlen;
        a.scope = ifa->ifa_scope;
        a.flags = ifa->ifa_flags;
        // The header field has only eight bits; the attribute carries the full 32-bit flags and
        // wins when present.
        if (auto extended = u32(attrs[IFA_FLAGS])) a.flags = *extended;
        // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so the
        // local one is preferred. IPv6 messages often carry IFA_ADDRESS alone.
        copyAddress(attrs[IFA_LOCAL] ? attrs[IFA_LOCAL] : attrs[IFA_ADDRESS], a.bytes);
        auto it = std::find_if(addresses.begin(), addresses.end(), [&](const Address& o) { return o.sameAs(a); });
        if (nlh->nlmsg_type == RTM_DELADDR) {
            if (it != addresses.end()) addresses.erase(it);
            // Routes that needed the address went with it, unannounced.
            queueDump(DumpKind::routes);
            return;
        }
        if (it != addresses.end()) {
            *it = a;
        } else {
            addresses.push_back(a);
        }
    }

    void handleRoute(const nlmsghdr* nlh) {
        AttributeTable attrs;
        if (!parseAttributes(nlh, sizeof(rtmsg), attrs)) return;
        const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
        if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return;
        // A destination length of 0 means a default route. Unreachable or blackhole defaults are
        // not unicast and offer no way out, so they are passed over too.
        if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return;
        Route r;
        r.family = rtm->rtm_family;
        // The header's table field is eight bits wide, so table numbers above 255 are complete
        // only in the attribute.
        r.table = u32(attrs[RTA_TABLE]).value_or(rtm->rtm_table);
        if (r.table == RT_TABLE_LOCAL) return;
        r.priority = u32(attrs[RTA_PRIORITY]).value_or(0);
        r.tos = rtm->rtm_tos;
        copyAddress(attrs[RTA_GATEWAY], r.gateway);
        if (auto oif = u32(attrs[RTA_OIF])) r.interfaces.push_back(static_cast<int>(*oif));
        if (const nlattr* multipath = attrs[RTA_MULTIPATH]) {
            const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(multipath));
            std::size_t left = mnl_attr_get_payload_len(multipath);
            // Each hop is a rtnexthop followed by its own attributes, and rtnh_len covers both.
            // With two hops of 16 bytes, left is 32, then 16, and the loop ends after the second.
            // A length below the struct's size stops the walk, since a length of 0 would never
            // advance.
            while (left >= sizeof(rtnexthop)) {
                rtnexthop hop;
                std::memcpy(&hop, bytes, sizeof hop);
                if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) break;
                r.interfaces.push_back(hop.rtnh_ifindex);
                std::size_t step = RTNH_ALIGN(hop.rtnh_len);
                // Rounding up can carry the step past the end: a last hop of 14 bytes steps 16.
                // Subtracting that from 14 would wrap the unsigned count to a huge value.
                if (step >= left) break;
                bytes += step;
                left -= step;
            }
        }
        // Gives equal routes equal lists whatever the hop order; two hops through one interface
        // become a single entry.
        std::sort(r.interfaces.begin(), r.interfaces.end());
        r.interfaces.erase(std::unique(r.interfaces.begin(), r.interfaces.end()), r.interfaces.end());

        auto it = std::find_if(routes.begin(), routes.end(), [&](const Route& o) { return o.sameAs(r); });
        if (nlh->nlmsg_type == RTM_DELROUTE) {
            if (it != routes.end()) routes.erase(it);
            // A multipath route loses one hop at a time; the dump tells what is left.
            queueDump(DumpKind::routes);
            return;
        }
        // A replacement announces only the new route, so the old one, with the same family, table,
        // priority and tos but another gateway or interface, has to be removed here. The search is
        // repeated because erasing invalidates the iterator.
        if (nlh->nlmsg_flags & NLM_F_REPLACE) {
            std::erase_if(routes, [&](const Route& o) {
                return o.family == r.family && o.table == r.table && o.priority == r.priority && o.tos == r.tos &&
                       !o.sameAs(r);
            });
            it = std::find_if(routes.begin(), routes.end(), [&](const Route& o) { return o.sameAs(r); });
        }
        if (it != routes.end()) {
            it->stale = false;
        } else {
            routes.push_back(std::move(r));
        }
    }

    NetworkPath computePath() const {
        NetworkPath path;
        // Keyed by index, so an interface used by several routes is listed once and the result
        // comes out in index order. Comparing two paths in run() relies on that order.
        std::map<int, PathInterface> used;
        for (const Route& route : routes) {
            for (int index : route.interfaces) {
                auto link = links.find(index);
                if (link == links.end()) continue;
                const Link& l = link->second;
                if (!(l.flags & IFF_UP) || !(l.flags & IFF_RUNNING) || (l.flags & IFF_LOOPBACK)) continue;
                if (l.type == InterfaceType::loopback) continue;
                bool hasAddress = std::any_of(addresses.begin(), addresses.end(), [&](const Address& a) {
                    if (a.index != index || a.family != route.family) return false;
                    if (a.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return false;
                    // IPv4 refuses only host scope. For IPv6 a smaller scope number reaches
                    // further: global is 0 and passes, link-local is 253, equal to RT_SCOPE_LINK,
                    // and does not.
                    return a.family == AF_INET ? a.scope != RT_SCOPE_HOST : a.scope < RT_SCOPE_LINK;
                });
                if (!hasAddress) continue;
                path.satisfied = true;
                used[index] = PathInterface{index, l.name, l.type};
            }
        }
        for (auto& [index, i] : used)
            path.interfaces.push_back(i);
        return path;
    }
};

PathMonitor::PathMonitor() : PathMonitor(Options{}) {}

PathMonitor::PathMonitor(Options options) : m_options(std::move(options)) {}

PathMonitor::~PathMonitor() {
    cancel();
    if (m_thread.joinable()) {
        // Destroyed from its own handler: the thread ends on its own.
        m_thread.detach();
    }
    if (m_stopFd >= 0) ::close(m_stopFd);
}

// Stores the handler without a lock, while the monitor's thread reads it, so it has to be set
// before start().
void PathMonitor::setUpdateHandler(UpdateHandler handler) {
    m_handler = std::move(handler);
}

bool PathMonitor::start() {
    // The flag stays set even when a later step fails, so a monitor gets a single attempt; a
    // second call returns false without touching the first.
    if (m_started.exchange(true)) return false;
    auto state = std::make_unique<State>();
    // Non-blocking, because run() reads until the socket reports that nothing is left; a blocking
    // read there would hang and miss the stop signal.
    state->socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (!state->socket) {
        monitorLog().error("Network monitor: cannot open a netlink socket: %{public}s", std::strerror(errno));
        return false;
    }
    int bufferSize = 1 << 20;
    // Room for a burst of events; the forced size needs privilege, the plain one is capped by the system.
    if (mnl_socket_setsockopt(state->socket, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) < 0) {
        ::setsockopt(mnl_socket_get_fd(state->socket), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }
    // Joining the groups comes before the first dump, so a change made while the tables are being
    // read arrives as an event instead of falling between the two.
    unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (mnl_socket_bind(state->socket, groups, MNL_SOCKET_AUTOPID) < 0) {
        monitorLog().error("Network monitor: cannot bind the netlink socket: %{public}s", std::strerror(errno));
        return false;
    }
    state->portId = mnl_socket_get_portid(state->socket);
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0) {
        monitorLog().error("Network monitor: cannot create its stop signal: %{public}s", std::strerror(errno));
        return false;
    }
    m_state = std::move(state);
    m_state->queueFullResync();
    m_thread = std::thread([this] { run(); });
    return true;
}

// Can be called repeatedly: nothing reads the eventfd's counter, so the signal stays raised.
// Called from the update handler, it only signals, since a thread cannot join itself, and run()
// ends at its next poll.
void PathMonitor::cancel() {
    if (m_stopFd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof one);
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

NetworkPath PathMonitor::currentPath() const {
    std::lock_guard lock(m_pathMutex);
    return m_path;
}

void PathMonitor::run() {
    State& s = *m_state;
    const int fd = mnl_socket_get_fd(s.socket);
    std::vector<char> buffer(64 * 1024);
    bool delivered = false;
    NetworkPath last;

    if (!s.startNextDump()) return;

    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            monitorLog().error("Network monitor: poll failed: %{public}s", std::strerror(errno));
            return;
        }
        if (fds[1].revents) return;

        // Drain the socket, then look at the path once for the whole batch.
        for (;;) {
            ssize_t n = mnl_socket_recvfrom(s.socket, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                if (errno == ENOBUFS) {
                    // Events were dropped: whatever was in flight is incomplete, so read everything again.
                    monitorLog().notice("Network monitor: events lost, reading the tables again");
                    if (s.dumpInFlight) s.finishDump(false);
                    s.queueFullResync();
                    continue;
                }
                monitorLog().error("Network monitor: receive failed: %{public}s", std::strerror(errno));
                return;
            }
            int len = static_cast<int>(n);
            for (const nlmsghdr* nlh = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(nlh, len);
                 nlh = mnl_nlmsg_next(nlh, &len)) {
                // The port is compared as well as the sequence number, because a notification
                // about another program's change may happen to carry the same number.
                bool ofDump = s.dumpInFlight && nlh->nlmsg_seq == s.inFlightSeq && nlh->nlmsg_pid == s.portId;
                // Checked before the switch so that the mark counts even when it comes on the
                // closing NLMSG_DONE message.
                if (ofDump && (nlh->nlmsg_flags & NLM_F_DUMP_INTR)) s.inFlightInterrupted = true;
                switch (nlh->nlmsg_type) {
                case NLMSG_DONE:
                    if (ofDump) s.finishDump(true);
                    break;
                case NLMSG_ERROR: {
                    if (!ofDump) break;
                    int error = 0;
                    if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(nlmsgerr)) {
                        error = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error;
                    }
                    // The kernel reports a negative errno, so -EBUSY has become EBUSY here. Both
                    // errors are passing ones: ending the dump as completed but interrupted makes
                    // finishDump() queue it again.
                    if (error == EBUSY || error == EINTR) {
                        s.inFlightInterrupted = true;
                        s.finishDump(true);
                    } else {
                        monitorLog().error("Network monitor: dump refused: %{public}s", std::strerror(error));
                        s.finishDump(false);
                    }
                    break;
                }
                case RTM_NEWLINK:
                case RTM_DELLINK:
                    s.handleLink(nlh, m_options.sysClassNet);
                    break;
                case RTM_NEWADDR:
                case RTM_DELADDR:
                    s.handleAddress(nlh);
                    break;
                case RTM_NEWROUTE:
                case RTM_DELROUTE:
                    s.handleRoute(nlh);
                    break;
                default:
                    break;
                }
            }
        }
        // Runs after the batch, so a dump queued by several events in it is requested once, and
        // the next table is asked for as soon as the previous one is done.
        if (!s.startNextDump()) return;

        if (!s.initialDone) continue;
        NetworkPath path = s.computePath();
        {
            std::lock_guard lock(m_pathMutex);
            m_path = path;
        }
        // Set after the path is stored, so whoever sees it true can already fetch a computed path.
        m_hasPath = true;
        // The first path is delivered even if it equals the default, unsatisfied one; otherwise a
        // machine that starts offline would never get a first report.
        if (delivered && path == last) continue;
        delivered = true;
        last = path;
        // Called on the monitor's thread with the path mutex released, so the handler may call
        // currentPath(). While it runs no netlink messages are read, so a slow handler lets events
        // pile up in the socket buffer.
        if (m_handler) m_handler(path);
    }
}

} // namespace tw::platform
