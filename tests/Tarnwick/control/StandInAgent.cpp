/*
 * Plays the agent's end of the connection to the app: it records the calls it gets, answers them
 * with fixed or preset values, and serves a filter configuration kept in memory. Calls come in
 * through the listener that start() sets up, and appProxy() goes the other way over the connection
 * accepted last. The record, the pushed suite, the preset answer and that connection share one
 * mutex, which is released before a reply is sent.
 */
#include "tests/Tarnwick/control/StandInAgent.h"

namespace tw::test {

constexpr const char* kName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";

std::shared_ptr<StandInAgent> StandInAgent::start(const std::string& busAddress, platform::FilterManagerState state,
                                                  std::string* whyNot) {
    // The constructor is private, so make_shared cannot be used. The object has to be held by a
    // shared_ptr for weak_from_this() to give a usable reference later.
    std::shared_ptr<StandInAgent> agent(new StandInAgent());
    agent->m_configuration = std::make_shared<MemoryFilterConfiguration>(std::move(state));
    agent->m_filterManager = std::make_shared<platform::FilterManagerService>(agent->m_configuration);
    agent->m_listener = std::make_unique<platform::XPCListener>(platform::BusAddress::at(busAddress), kName);
    // The delegate and the object factory are set before resume(), so a client that connects as
    // soon as the name is owned is already served.
    agent->m_listener->setDelegate(agent.get());
    agent->m_listener->addObjectFactory(
        [service = agent->m_filterManager](sdbus::IConnection& connection) { return service->exportOn(connection); });
    if (auto error = agent->m_listener->resume()) {
        if (whyNot) *whyNot = error->description();
        return nullptr;
    }
    return agent;
}

StandInAgent::~StandInAgent() {
    stop();
}

void StandInAgent::stop() {
    // The listener is kept after this, so a stop() from a test is followed by a second
    // invalidate() from the destructor.
    if (m_listener) m_listener->invalidate();
}

void StandInAgent::record(Call call) {
    call.at = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

std::vector<StandInAgent::Call> StandInAgent::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<std::string> StandInAgent::callNames() const {
    std::vector<std::string> names;
    for (const auto& call : calls())
        names.push_back(call.name);
    return names;
}

void StandInAgent::setGeoLog(std::optional<std::string> geoLog) {
    std::lock_guard lock(m_mutex);
    m_geoLog = std::move(geoLog);
}

void StandInAgent::setEnabled(bool enabled) {
    // The value changes before the announcement, so whoever reloads on hearing it reads the new
    // one.
    m_configuration->setEnabled(enabled);
    m_filterManager->announceChange();
}

std::unique_ptr<platform::ClientCommunication> StandInAgent::appProxy(platform::XPCErrorHandler errorHandler) {
    std::shared_ptr<platform::XPCConnection> app;
    {
        std::lock_guard lock(m_mutex);
        // The copied pointer keeps the connection alive while the proxy is made, even if another
        // app connects meanwhile.
        app = m_app;
    }
    if (!app) return nullptr;
    return app->remoteObjectProxy(std::move(errorHandler));
}

void StandInAgent::registerClientWith(const std::string& clientIdentifier, std::function<void()> reply) {
    record({"registerClientWith", {}, clientIdentifier, {}});
    reply();
}

void StandInAgent::updateSharedDefaultsWith(platform::PropertyDictionary defaults,
                                            platform::DefaultsUpdateReply reply) {
    {
        // Stored before the call is recorded: a test that has seen the call in calls() then also
        // gets the new suite from sharedDefaults().
        std::lock_guard lock(m_mutex);
        m_suite = defaults;
    }
    record({"updateSharedDefaultsWith", {}, {}, std::move(defaults)});
    reply(true, {});
}

void StandInAgent::updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) {
    record({"updateGeoDefaults", {}, {}, {}});
    std::optional<std::string> geoLog;
    {
        std::lock_guard lock(m_mutex);
        geoLog = m_geoLog;
    }
    reply(geoLog);
}

void StandInAgent::agentState(std::function<void(std::string)> reply) {
    record({"agentState", {}, {}, {}});
    reply(R"({"active":true})");
}

void StandInAgent::reloadCloud(std::function<void()> reply) {
    record({"reloadCloud", {}, {}, {}});
    reply();
}

void StandInAgent::sharedDefaults(std::function<void(std::optional<platform::PropertyDictionary>)> reply) {
    record({"sharedDefaults", {}, {}, {}});
    platform::PropertyDictionary suite;
    {
        std::lock_guard lock(m_mutex);
        suite = m_suite;
    }
    reply(std::move(suite));
}

bool StandInAgent::shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& connection) {
    // The agent keeps the connection in m_app, so a strong reference back would form a cycle and
    // neither would be freed.
    connection->setExportedObject(weak_from_this());
    std::lock_guard lock(m_mutex);
    m_app = connection;
    return true;
}

} // namespace tw::test
