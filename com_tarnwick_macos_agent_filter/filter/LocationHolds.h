#pragma once

// Flows held until the country of their address is known. While country blocking is on, a flow to a public
// address whose location is not known yet is held (its SYN stays queued) while the lookup of that address
// runs, and decided again once the lookup ends or a bound runs out, whichever comes first: so a blocked
// country is refused from the first connection on, and a slow or failing geo-IP service delays a flow by the
// bound at most. Every flow held on one address waits for that address's one lookup.
//
// The queue threads never wait here: they hand a flow over and go on. The held flows are decided on a thread
// of this object's, in the order their lookups end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tw {

struct LocationHoldOptions {
    /// How long a flow waits at most for the location of its address.
    std::chrono::milliseconds bound{2000};
    /// Flows held at once; past it (a flood of new addresses) flows are decided at once, as if country
    /// blocking did not hold any.
    std::size_t limit = 1024;
};

class LocationHolds {
public:
    using Options = LocationHoldOptions;

    /// Why a held flow is decided now.
    enum class Outcome {
        /// The lookup ended, with the location or without it.
        resolved,
        /// The bound ran out first.
        ranOut,
        /// The holds are let go (the filter stops): allow the flow without deciding it again.
        released,
    };
    using Decide = std::function<void(Outcome)>;
    /// Asks to be told once the lookup of the address under way ends (`ended(located)`); false when none is.
    using Waiter = std::function<bool(const std::string& address, std::function<void(bool located)> ended)>;

    struct Counters {
        std::uint64_t held = 0;
        std::uint64_t resolved = 0;
        std::uint64_t ranOut = 0;
        std::uint64_t released = 0;
        /// Flows not held because the limit was reached.
        std::uint64_t overLimit = 0;
    };

    explicit LocationHolds(Waiter waiter, Options options = {});
    /// Releases every flow still held.
    ~LocationHolds();
    LocationHolds(const LocationHolds&) = delete;
    LocationHolds& operator=(const LocationHolds&) = delete;

    /// Holds a flow to `address` until its lookup ends or the bound runs out; `decide` then runs once, on this
    /// object's thread. False, and `decide` never runs, when the flow is not held: the limit is reached, or
    /// a hold on this address already ran out while the same lookup still runs (the service is slow: later
    /// flows pass at once). The caller then decides the flow itself.
    bool hold(const std::string& address, Decide decide);

    /// Lets every held flow go: each `decide` runs with `released` on the calling thread, after the decisions
    /// under way have ended. Lookups that end later find nothing to decide.
    void releaseAll();

    /// Flows held now.
    std::size_t heldCount() const;
    Counters counters() const;
    const Options& options() const { return m_options; }

private:
    struct Group {
        std::chrono::steady_clock::time_point deadline;
        std::vector<Decide> flows;
    };
    struct Batch {
        Outcome outcome;
        std::vector<Decide> flows;
    };
    struct State {
        mutable std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::unordered_map<std::string, Group> groups;
        /// Addresses whose hold ran out while their lookup still runs.
        std::unordered_set<std::string> ranOut;
        std::deque<Batch> ready;
        std::size_t held = 0;
        bool busy = false;
        bool stopping = false;
        bool limitLogged = false;
        Counters counters;

        /// The lookup of the address ended: its flows are decided now.
        void ended(const std::string& address, bool located);
    };

    void run();

    Waiter m_waiter;
    Options m_options;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace tw
