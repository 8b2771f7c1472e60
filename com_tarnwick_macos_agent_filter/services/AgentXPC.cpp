#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "platform/oslog/OSLog.h"
#include "platform/xpc/ProcessIdentity.h"
#include "shared/AgentState.h"
#include "shared/StoredList.h"

#include <future>

namespace tw {

using platform::PropertyDictionary;
using platform::XPCConnection;
using platform::XPCError;

namespace {

const oslog::Logger& log() {
    return oslog::defaultLog();
}

/// Why a pushed suite cannot be applied: a list in it that cannot be read at all. Single rows that cannot be
/// read do not count (they are skipped where the list is read), nor does the empty text, with which the app
/// of a fresh installation leaves the blocked countries to their defaults.
std::optional<std::string> unreadableList(const PropertyDictionary& defaults) {
    const std::pair<const char*, const char*> lists[] = {{AgentDefaults::AllowRulesKey, "allow list"},
                                                         {AgentDefaults::DenyRulesKey, "deny list"},
                                                         {AgentDefaults::GeoRulesKey, "list of blocked countries"}};
    for (const auto& [key, what] : lists) {
        auto it = defaults.find(key);
        if (it == defaults.end()) continue;
        const std::string* text = it->second.string();
        if (text && text->empty() && std::string_view(key) == AgentDefaults::GeoRulesKey) continue;
        // The rule lists through their own reader, which decodes a well-formed list without building a document.
        const bool countries = std::string_view(key) == AgentDefaults::GeoRulesKey;
        StoredList list;
        if (countries) {
            list = readStoredList(it->second);
        } else if (auto rows = readStoredRuleRows(it->second); rows.state == StoredList::State::unreadable) {
            list.state = rows.state;
            list.error = std::move(rows.error);
        }
        if (list.state == StoredList::State::unreadable) {
            return std::string("the ") + what + " (" + key + ") cannot be read: " + list.error +
                   "; the filter keeps its previous settings";
        }
    }
    return std::nullopt;
}

} // namespace

std::shared_ptr<AgentXPC> AgentXPC::create(Parts parts) {
    return std::shared_ptr<AgentXPC>(new AgentXPC(std::move(parts)));
}

AgentXPC::AgentXPC(Parts parts) : m_parts(std::move(parts)) {}

AgentXPC::~AgentXPC() {
    shutdown();
}

// ---------------------------------------------------------------------------------------------------------
// Listener

void AgentXPC::startListener() {
    auto& standard = m_parts.standardDefaults;
    const bool firstRun = !standard || !standard->object(firstRunAfterUpdateKey).has_value();
    if (firstRun) {
        // First start after an installation or update: remember it, and begin with a fresh listener.
        if (standard) {
            standard->set(firstRunAfterUpdateKey, false);
            standard->synchronize();
        }
        if (auto old = takeListener()) old->invalidate();
    } else if (isListening()) {
        return;
    }
    createListener();
}

void AgentXPC::restartListener() {
    if (auto old = takeListener()) old->invalidate();
    createListener();
}

std::unique_ptr<platform::XPCListener> AgentXPC::takeListener() {
    std::lock_guard lock(m_mutex);
    return std::move(m_listener);
}

void AgentXPC::createListener() {
    auto listener = std::make_unique<platform::XPCListener>(m_parts.bus, machServiceName);
    listener->setDelegate(this);
    for (const auto& factory : m_parts.objects)
        listener->addObjectFactory(factory);
    if (auto error = listener->resume()) {
        log().error("Agent: => Listener could not start: %{public}@", error->description());
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_listener = std::move(listener);
    }
    log().notice("Agent: => Listener started...");
}

bool AgentXPC::isListening() const {
    std::lock_guard lock(m_mutex);
    return m_listener && m_listener->isListening();
}

void AgentXPC::shutdown() {
    // The listener goes first (outside our lock: its invalidation runs the connections' handlers, which take
    // it), then the queues finish what they hold; sends they make now fail fast on the closed connections.
    if (auto listener = takeListener()) listener->invalidate();
    m_defaultsQueue.drain();
    m_queue.drain();
    m_clientQueue.drain();
    std::map<std::string, std::shared_ptr<XPCConnection>> connections;
    std::lock_guard lock(m_mutex);
    connections.swap(m_connections);
}

void AgentXPC::drain() {
    m_defaultsQueue.drain();
    m_queue.drain();
    m_clientQueue.drain();
}

std::map<std::string, std::string> AgentXPC::connectedClients() const {
    std::lock_guard lock(m_mutex);
    std::map<std::string, std::string> out;
    for (const auto& [identifier, connection] : m_connections)
        out[identifier] = connection->peerName();
    return out;
}

bool AgentXPC::shouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) {
    std::optional<std::string> name;
    if (auto pid = connection->processIdentifier()) name = platform::executableName(*pid);
    if (!name) log().error("Agent: Could not get process name");
    if (!name || name->empty()) {
        log().error("Agent: Invalid process name rejecting connection");
        return false;
    }

    connection->setExportedObject(weak_from_this());
    std::weak_ptr<AgentXPC> weakSelf = weak_from_this();
    std::weak_ptr<XPCConnection> weakConnection = connection;
    connection->setInvalidationHandler([weakSelf, weakConnection] {
        log().notice("Agent: XPC Connection invalidated");
        auto self = weakSelf.lock();
        auto gone = weakConnection.lock();
        if (!self || !gone) return;
        std::vector<std::shared_ptr<XPCConnection>> dropped; // released after the lock
        {
            std::lock_guard lock(self->m_mutex);
            for (auto it = self->m_connections.begin(); it != self->m_connections.end();) {
                if (it->second == gone) {
                    dropped.push_back(std::move(it->second));
                    it = self->m_connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        gone->invalidate();
    });

    if (*name == clientProcessName) {
        {
            std::lock_guard lock(m_mutex);
            m_connections[clientIdentifier] = connection;
        }
        // The app replaces its alerts with the log. Every block recorded before the connection was filed is in it
        // (the log is read once the writes queued so far are done); every later one is also reported to the app,
        // behind the log, on the same queue, and the app takes a report of an event it holds only once.
        m_clientQueue.async([this, connection] {
            std::optional<std::string> events;
            if (m_parts.events) {
                m_parts.events->flush();
                events = m_parts.events->loadEventsString();
            }
            if (events) {
                auto proxy = connection->remoteObjectProxy([](const XPCError& e) {
                    log().error("Agent: Failed to update event log: %{public}@", e.description());
                });
                proxy->updateEventLogDefaults(*events);
            }
            if (auto geo = m_parts.hooks.loadGeoDataString ? m_parts.hooks.loadGeoDataString() : std::nullopt) {
                auto proxy = connection->remoteObjectProxy([](const XPCError& e) {
                    log().error("Agent: Failed to update geo log: %{public}@", e.description());
                });
                proxy->updateGeoDataDefaults(*geo);
            }
        });
    } else if (*name == helperProcessName) {
        std::lock_guard lock(m_mutex);
        m_connections[helperIdentifier] = connection;
    } else {
        log().notice("Agent: Ignoring Process %{public}@", *name);
    }
    return true;
}

std::shared_ptr<XPCConnection> AgentXPC::connectionFor(const std::string& identifier) const {
    std::lock_guard lock(m_mutex);
    auto it = m_connections.find(identifier);
    return it == m_connections.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------------------
// Calls to the apps

void AgentXPC::promptUser(const std::map<std::string, std::string>& flow, const std::string& domain,
                          const std::string& processName, const std::string& type, const std::string& id,
                          double epoch) {
    auto connection = connectionFor(clientIdentifier);
    if (!connection) return;
    m_clientQueue.async([connection, flow, domain, processName, type, id, epoch] {
        auto proxy = connection->remoteObjectProxy(
            [](const XPCError& e) { log().error("Agent: Failed to prompt the user: %{public}@", e.description()); });
        proxy->promptUserWithAboutFlow(flow, domain, processName, type, id, epoch);
    });
}

void AgentXPC::updateProtectionStatus(bool status) {
    auto connection = connectionFor(helperIdentifier);
    if (!connection) return;
    m_queue.async([connection, status] {
        log().notice("Agent: Update protection status %{bool}d", status);
        auto proxy = connection->remoteObjectProxy([](const XPCError& e) {
            log().error("Agent: Failed to update protection status: %{public}@", e.description());
        });
        proxy->updateProtectionStatus(status);
    });
}

void AgentXPC::updateRulesStatus(bool status) {
    auto connection = connectionFor(clientIdentifier);
    if (!connection) return;
    m_clientQueue.async([connection, status] {
        log().notice("Agent: Update rules status %{bool}d", status);
        auto proxy = connection->remoteObjectProxy([](const XPCError& e) {
            log().error("Agent: Failed to update rules status: %{public}@", e.description());
        });
        proxy->updateRulesStatus(status);
    });
}

void AgentXPC::pushEventLog(const std::string& eventLog) {
    auto connection = connectionFor(clientIdentifier);
    if (!connection) return;
    m_clientQueue.async([connection, eventLog] {
        auto proxy = connection->remoteObjectProxy(
            [](const XPCError& e) { log().error("Agent: Failed to update event log: %{public}@", e.description()); });
        proxy->updateEventLogDefaults(eventLog);
    });
}

void AgentXPC::pushGeoData(const std::string& geoLog) {
    auto connection = connectionFor(clientIdentifier);
    if (!connection) return;
    m_clientQueue.async([connection, geoLog] {
        auto proxy = connection->remoteObjectProxy(
            [](const XPCError& e) { log().error("Agent: Failed to update geo log: %{public}@", e.description()); });
        proxy->updateGeoDataDefaults(geoLog);
    });
}

void AgentXPC::sendDefaultsToClient() {
    auto connection = connectionFor(clientIdentifier);
    if (!connection || !m_parts.groupDefaults) return;
    auto proxy = connection->remoteObjectProxy([](const XPCError& e) {
        log().error("Agent: Failed to update defaults to client: %{public}@", e.description());
    });
    proxy->sendDefaultsToClientWith(m_parts.groupDefaults->dictionaryRepresentation());
}

// ---------------------------------------------------------------------------------------------------------
// AgentCommunication

void AgentXPC::registerClientWith(const std::string& identifier, std::function<void()> reply) {
    m_queue.async([identifier, reply = std::move(reply)] {
        log().notice("Agent: Registering %{public}@", identifier);
        reply();
    });
}

void AgentXPC::updateSharedDefaultsWith(PropertyDictionary defaults, platform::DefaultsUpdateReply reply) {
    // One replacement after another, in the order the pushes arrived: two quick pushes must leave the second
    // suite, never a mixture or the first.
    m_defaultsQueue.async([this, defaults = std::move(defaults), reply = std::move(reply)] {
        // A suite with a list that cannot be read is refused whole, before anything changes: applied, it would
        // leave the daemon's suite holding a list that neither the engine nor the stores can use, while the
        // lists in force stayed the old ones until the next start.
        if (auto why = unreadableList(defaults)) {
            log().error("Agent: => Shared defaults not applied: %{public}@", *why);
            reply(false, *why);
            return;
        }
        const std::optional<std::string> failure = replaceSharedDefaults(defaults);

        const auto& hooks = m_parts.hooks;
        if (hooks.clearVerdictCaches) hooks.clearVerdictCaches();
        // The two lists and the settings snapshot only read the suite, so they reload side by side; should a
        // list's reload have rewritten its list, the snapshot reads the suite once more after it.
        auto reloadList = [](const std::shared_ptr<AgentAllowDenyBase>& list) { return list && list->reload(); };
        auto allow = std::async(std::launch::async, reloadList, m_parts.allowRules);
        auto deny = std::async(std::launch::async, reloadList, m_parts.denyRules);
        if (hooks.reloadGeoRules) hooks.reloadGeoRules();
        if (m_parts.settings) m_parts.settings->loadDefaults();
        const bool allowRewritten = allow.get();
        const bool denyRewritten = deny.get();
        const bool listsRewritten = allowRewritten || denyRewritten;
        std::set<std::string> codes;
        if (m_parts.settings) {
            if (listsRewritten) m_parts.settings->loadDefaults();
            const auto& blocked = m_parts.settings->snapshot()->BlockedCountryCodes;
            codes.insert(blocked.begin(), blocked.end());
        }
        if (hooks.setBlockedCountries) hooks.setBlockedCountries(codes);
        reply(!failure, failure.value_or(std::string()));
    });
}

std::optional<std::string> AgentXPC::replaceSharedDefaults(const PropertyDictionary& defaults) {
    auto& suite = m_parts.groupDefaults;
    if (!suite) {
        log().error("Agent: => Shared defaults could not be opened; nothing was replaced");
        return "the filter's defaults suite could not be opened; nothing was replaced";
    }
    // The whole suite becomes the app's, except the daemon's own event log and geo log: the app's copies are
    // older than what the daemon wrote since the app last fetched them.
    PropertyDictionary values = defaults;
    values.erase(eventsLogKey);
    values.erase(geoDataKey);
    if (!suite->replaceAll(values, {eventsLogKey, geoDataKey})) {
        log().error("Agent: => Shared defaults could not be written; the previous suite stays");
        return "the filter's defaults suite could not be written; the previous settings stay";
    }
    log().notice("Agent: Shared defaults updated");
    return std::nullopt;
}

void AgentXPC::updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) {
    m_queue.async([this, reply = std::move(reply)] {
        log().notice("Agent: updateGeoDefaults");
        const auto& load = m_parts.hooks.loadGeoDataString;
        reply(load ? load() : std::nullopt);
    });
}

void AgentXPC::agentState(std::function<void(std::string)> reply) {
    m_queue.async([reply = std::move(reply)] { reply(AgentState{isFilterActive.load()}.encode()); });
}

void AgentXPC::sharedDefaults(std::function<void(std::optional<PropertyDictionary>)> reply) {
    // Behind the replacements queued before it: an app never takes back a suite that a push is replacing.
    m_defaultsQueue.async([this, reply = std::move(reply)] {
        log().notice("Agent: sharedDefaults");
        if (!m_parts.groupDefaults) {
            reply(std::nullopt);
            return;
        }
        PropertyDictionary values = m_parts.groupDefaults->dictionaryRepresentation();
        values.erase(eventsLogKey);
        values.erase(geoDataKey);
        reply(std::move(values));
    });
}

void AgentXPC::reloadCloud(std::function<void()> reply) {
    log().notice("Agent: Reloading Settings Triggered");
    const auto& hooks = m_parts.hooks;
    if (hooks.rulesInitialized && hooks.rulesInitialized() && hooks.startCloudReload) hooks.startCloudReload();
    reply();
}

} // namespace tw
