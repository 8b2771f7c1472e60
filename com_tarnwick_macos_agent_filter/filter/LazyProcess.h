#pragma once

// The process behind a flow, found only when something asks for it. Finding it costs a socket-diagnostics
// query and reads under /proc, far more than the rest of the decision; most flows never need it (it counts
// only for the process allow and deny lists, a cached Process block and the report of a new block). One
// holder lives for one flow: the first read runs the lookup, later reads give the same answer, and a
// flow whose process nobody asks about is never looked up (nor logged as not found).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tw {

/// The process behind a flow; either part may be unknown.
struct ProcessDetails {
    std::optional<std::int32_t> pid;
    std::optional<std::string> name;
};

/// Used by one flow on one thread; not for sharing between threads.
class LazyProcess {
public:
    using Lookup = std::function<ProcessDetails()>;

    /// `lookup` runs on the first read and never again.
    explicit LazyProcess(Lookup lookup) : m_lookup(std::move(lookup)) {}
    /// A process already known: reading it looks nothing up.
    explicit LazyProcess(ProcessDetails known) : m_details(std::move(known)) {}

    LazyProcess(const LazyProcess&) = delete;
    LazyProcess& operator=(const LazyProcess&) = delete;

    const ProcessDetails& details() {
        if (!m_details) {
            m_details = m_lookup ? m_lookup() : ProcessDetails{};
            m_lookup = nullptr;
        }
        return *m_details;
    }
    const std::optional<std::int32_t>& pid() { return details().pid; }
    const std::optional<std::string>& name() { return details().name; }
    /// The name, empty when unknown.
    std::string_view nameOrEmpty() {
        const auto& n = details().name;
        return n ? std::string_view(*n) : std::string_view();
    }

    /// Whether the process has been found (or was known from the start).
    bool found() const { return m_details.has_value(); }

private:
    Lookup m_lookup;
    std::optional<ProcessDetails> m_details;
};

} // namespace tw
