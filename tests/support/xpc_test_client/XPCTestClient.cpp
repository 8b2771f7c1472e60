// A stand-in for the desktop app and the tray helper on the bus, driven by a test through its standard input
// and output. Tests copy this program under the names that the filter daemon tells apart ("Tarnwick",
// "TarnwickHelper", and near misses), because the daemon knows a peer by the file name of its executable.
//
// Commands, one per line:
//   connect                  open the connection and serve ClientCommunication   -> "connected <unique name>"
//   register <identifier>    registerClientWith:                                  -> "reply registerClientWith"
//   agentState               agentState:                                          -> "reply agentState <json>"
//   geo                      updateGeoDefaults:                                   -> "reply updateGeoDefaults
//   <text>|nil" push <json>              updateSharedDefaultsWith:: with a suite in its stored JSON form
//                                                                                 -> "reply updateSharedDefaultsWith
//                                                                                 1" or "... 0 <reason>"
//   reloadCloud              reloadCloud                                          -> "reply reloadCloud"
//   helper                   what the tray helper does: connect, register as the helper, ask for the state
//                                                                                 -> "status 1|0"
//   leaderexit               go on serving from another thread while the main thread exits: the process's
//                            executable can then no longer be read from /proc     -> "leader exited"
//   quit                     invalidate and exit
// A failed call prints "error <method> <error name> <message>". Every call the daemon makes on us prints
// "call <method> <arguments as a JSON array>".

#include "platform/defaults/PropertyValue.h"
#include "platform/oslog/OSLog.h"
#include "platform/xpc/AgentCommunication.h"
#include "platform/xpc/BusAddress.h"
#include "platform/xpc/ClientCommunication.h"
#include "platform/xpc/XPCServiceConnection.h"

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace tw::platform;
using nlohmann::json;

namespace {

constexpr const char* kServiceName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";
constexpr const char* kHelperIdentifier = "com.tarnwick.macos.agent.helper";

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Recorder final : public ClientCommunication {
public:
    void promptUserWithAboutFlow(const std::map<std::string, std::string>& flow, const std::string& domain,
                                 const std::string& processName, const std::string& type, const std::string& id,
                                 double epoch) override {
        say("call promptUserWithAboutFlow " + json::array({flow, domain, processName, type, id, epoch}).dump());
    }
    void updateProtectionStatus(bool active) override {
        tw::oslog::defaultLog().notice("Helper: Agent State: %{bool}d", active);
        say("call updateProtectionStatus " + json::array({active}).dump());
    }
    void updateRulesStatus(bool updated) override { say("call updateRulesStatus " + json::array({updated}).dump()); }
    void updateEventLogDefaults(const std::string& eventLog) override {
        say("call updateEventLogDefaults " + json::array({eventLog}).dump());
    }
    void updateGeoDataDefaults(const std::string& geoLog) override {
        say("call updateGeoDataDefaults " + json::array({geoLog}).dump());
    }
    void sendDefaultsToClientWith(const PropertyDictionary& defaults) override {
        say("call sendDefaultsToClientWith " + json::array({PropertyValue(defaults).toJson()}).dump());
    }
    void updateSettingsInClientWith(const PropertyDictionary& settings) override {
        say("call updateSettingsInClientWith " + json::array({PropertyValue(settings).toJson()}).dump());
    }
};

std::unique_ptr<XPCServiceConnection> connection;

XPCErrorHandler errorFor(const std::string& method) {
    return [method](const XPCError& e) { say("error " + method + " " + e.name + " " + e.message); };
}

bool connect() {
    if (connection) return true;
    connection = std::make_unique<XPCServiceConnection>(BusAddress::fromEnvironment(), kServiceName);
    connection->setExportedObject(std::make_shared<Recorder>());
    connection->setInterruptionHandler([] { say("interrupted"); });
    if (auto error = connection->resume()) {
        say("error connect " + error->name + " " + error->message);
        connection.reset();
        return false;
    }
    say("connected " + connection->uniqueName());
    return true;
}

void commandLoop();

void run(const std::string& line) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);

    if (command == "connect") {
        connect();
    } else if (command == "register") {
        if (!connect()) return;
        connection->remoteObjectProxy(errorFor("registerClientWith"))->registerClientWith(argument, [] {
            say("reply registerClientWith");
        });
    } else if (command == "agentState") {
        if (!connect()) return;
        connection->remoteObjectProxy(errorFor("agentState"))->agentState([](std::string state) {
            say("reply agentState " + state);
        });
    } else if (command == "geo") {
        if (!connect()) return;
        connection->remoteObjectProxy(errorFor("updateGeoDefaults"))
            ->updateGeoDefaults(
                [](std::optional<std::string> geoLog) { say("reply updateGeoDefaults " + geoLog.value_or("nil")); });
    } else if (command == "push") {
        if (!connect()) return;
        auto parsed = json::parse(argument, nullptr, false);
        auto value = parsed.is_discarded() ? std::nullopt : PropertyValue::fromJson(parsed);
        if (!value || !value->dictionary()) {
            say("error push bad-json " + argument);
            return;
        }
        connection->remoteObjectProxy(errorFor("updateSharedDefaultsWith"))
            ->updateSharedDefaultsWith(*value->dictionary(), [](bool updated, const std::string& reason) {
                say(std::string("reply updateSharedDefaultsWith ") + (updated ? "1" : "0 " + reason));
            });
    } else if (command == "reloadCloud") {
        if (!connect()) return;
        connection->remoteObjectProxy(errorFor("reloadCloud"))->reloadCloud([] { say("reply reloadCloud"); });
    } else if (command == "helper") {
        // The tray helper's connection: register as the helper, then ask for the state.
        if (!connect()) return;
        auto proxy = connection->remoteObjectProxy([](const XPCError& e) {
            tw::oslog::defaultLog().error("Failed to create a remote object proxy for the provider");
            say("error helper " + e.name + " " + e.message);
        });
        proxy->registerClientWith(kHelperIdentifier, nullptr);
        proxy->agentState([](std::string state) {
            auto parsed = json::parse(state, nullptr, false);
            const bool active = parsed.is_object() && parsed.value("active", false);
            say(std::string("status ") + (active ? "1" : "0"));
        });
    } else if (command == "leaderexit") {
        std::thread([] {
            // Said once the main thread is really gone: until then its executable can still be read.
            char path[4096];
            for (int i = 0; i < 3000 && readlink("/proc/self/exe", path, sizeof path) >= 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            say("leader exited");
            commandLoop();
        }).detach();
        pthread_exit(nullptr);
    } else if (command == "quit") {
        connection.reset();
        std::fflush(stdout);
        std::_Exit(0);
    } else {
        say("error unknown-command " + line);
    }
}

void commandLoop() {
    std::string line;
    while (std::getline(std::cin, line))
        run(line);
    connection.reset();
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main() {
    tw::oslog::forceStderr(true);
    tw::oslog::setDefaultSubsystem("com.tarnwick.macos.agent.test-client");
    commandLoop();
}
