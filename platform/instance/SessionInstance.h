#pragma once

// One running copy of a program per user session. The first copy owns the program's identifier as a name on the
// session bus and serves org.freedesktop.Application there; a later copy finds the name taken, asks the owner to
// come forward (Activate) and leaves it at that.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace sdbus {
class IConnection;
class IObject;
} // namespace sdbus

namespace tw::platform {

class SessionInstance {
public:
    enum class Outcome {
        owner,       ///< this copy owns the name and is told when another copy starts
        otherRaised, ///< another copy owns the name and was asked to come forward
        otherSilent, ///< another copy owns the name but did not answer (hung, or shutting down)
        noBus,       ///< no session bus to ask (or it refused): this copy runs alone, unchecked
    };

    struct Claim {
        Outcome outcome = Outcome::noBus;
        /// Why the bus could not be asked, or what the owner answered when it could not be raised.
        std::string error;
        /// Set when outcome is owner: keeps the name until it is released or destroyed.
        std::unique_ptr<SessionInstance> instance;
    };

    /// Claims `identifier` (a bus name) on the session bus at `address` (the user's session bus when empty).
    /// `activated` runs on the bus thread each time a later copy asks this one to come forward. Blocks for at most
    /// the bus's call timeout; call it at start, before the program shows anything.
    static Claim claim(const std::string& identifier, std::function<void()> activated,
                       const std::optional<std::string>& address = std::nullopt);

    /// The object path the program's org.freedesktop.Application is served at: the identifier with '.' as '/'.
    static std::string objectPath(const std::string& identifier);

    ~SessionInstance();
    SessionInstance(const SessionInstance&) = delete;
    SessionInstance& operator=(const SessionInstance&) = delete;

    /// Gives the name up and stops serving it (a relaunch's new copy can then own it). Idempotent.
    void release();
    bool owned() const { return m_connection != nullptr; }

private:
    SessionInstance() = default;

    std::string m_identifier;
    std::function<void()> m_activated;
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IObject> m_object;
    /// Serves the connection; it ends when released or when the bus goes.
    std::thread m_loop;
};

} // namespace tw::platform
