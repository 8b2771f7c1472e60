/*
 * Activates a bundled system extension or reports its properties over D-Bus, and tells the
 * requester the outcome through a delegate. submitRequest hands the request to m_worker, where
 * activate or findProperties makes blocking bus calls. Neither returns a result: the outcome goes
 * through notify, which puts the delegate call on the request's own queue. Only the question
 * whether to replace a running version brings an answer back, and the worker waits for it.
 * Requests must be held by a shared_ptr, because notify keeps them alive until the queued call has
 * run.
 */
#include "platform/sysext/SystemExtension.h"

#include "platform/oslog/OSLog.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace tw::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Serves both as the destination and as the interface name in the calls to the bus itself.
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
/// Starting the extension may take as long as the bus lets an activation take.
constexpr auto kStartTimeout = 30s;
constexpr auto kCallTimeout = 10s;
/// How long a terminated extension may take to give up its name.
constexpr auto kReplaceTimeout = 10s;
/// How long the worker waits for the delegate's answer about a replacement.
constexpr auto kAnswerTimeout = 60s;

/// The bundled extension with the identifier, and its bus name.
struct Bundled {
    SystemExtensionProperties properties;
    // Empty when the bundle names no service: activate then fails, and findProperties reports
    // nothing.
    std::string machServiceName;
};

// Returns the first bundle with the identifier and skips entries that cannot be read as a bundle.
// Missing version keys become empty strings, the same value activate gives to versions the running
// extension does not report, so the two can be compared. isEnabled is left to the callers.
std::optional<Bundled> findBundled(const Bundle& mainBundle, const std::string& identifier) {
    for (const auto& entry : mainBundle.contentsOf("Contents/Library/SystemExtensions").entries) {
        auto bundle = Bundle::atPath(entry);
        if (!bundle || bundle->bundleIdentifier() != identifier) continue;
        Bundled found;
        found.properties.bundleIdentifier = identifier;
        found.properties.bundleVersion = bundle->stringForInfoKey("CFBundleVersion").value_or("");
        found.properties.bundleShortVersion = bundle->stringForInfoKey("CFBundleShortVersionString").value_or("");
        found.properties.url = bundle->bundlePath();
        found.machServiceName = bundle->machServiceName().value_or("");
        return found;
    }
    return std::nullopt;
}

// Opens a connection for one request. It throws sdbus::Error on failure, so the callers keep it
// inside a try block.
std::unique_ptr<sdbus::IConnection> connect(const BusAddress& bus) {
    return bus.isSystem() ? sdbus::createSystemBusConnection()
                          : sdbus::createSessionBusConnectionWithAddress(bus.address);
}

SystemExtensionError errorOf(const sdbus::Error& e) {
    return {SystemExtensionError::Code::unknown, e.getMessage().empty() ? e.getName() : e.getMessage()};
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Requests

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::activationRequest(std::string identifier, Queue queue) {
    // The request is owned by a shared_ptr from the start, since shared_from_this in notify throws
    // without one.
    return std::shared_ptr<SystemExtensionRequest>(
        new SystemExtensionRequest(Kind::activation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::propertiesRequest(std::string identifier, Queue queue) {
    return std::shared_ptr<SystemExtensionRequest>(
        new SystemExtensionRequest(Kind::properties, std::move(identifier), std::move(queue)));
}

// The delegate is kept as a plain pointer. Queued calls look it up when they run, so a change here
// also decides who receives calls that are already waiting, and null silences them.
void SystemExtensionRequest::setDelegate(SystemExtensionRequestDelegate* delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = delegate;
}

SystemExtensionRequestDelegate* SystemExtensionRequest::delegate() const {
    std::lock_guard lock(m_mutex);
    return m_delegate;
}

void SystemExtensionRequest::notify(std::function<void(SystemExtensionRequestDelegate&)> call) {
    // Without a queue the call is dropped, along with whatever it captured; activate relies on
    // this to get its cancel answer at once.
    if (!m_queue) return;
    m_queue([self = shared_from_this(), call = std::move(call)] {
        if (auto* delegate = self->delegate()) call(*delegate);
    });
}

// ---------------------------------------------------------------------------------------------------------
// Manager

SystemExtensionManager::SystemExtensionManager(BusAddress bus, Bundle mainBundle)
    : m_bus(std::move(bus)), m_mainBundle(std::move(mainBundle)) {}

SystemExtensionManager::~SystemExtensionManager() {
    // Queued work captures `this` and uses m_bus and m_mainBundle, so the worker is shut down
    // before the members are destroyed.
    m_worker.shutdown();
}

SystemExtensionManager& SystemExtensionManager::shared() {
    // Created on first use and never deleted, so its destructor does not run at exit.
    static SystemExtensionManager* manager = new SystemExtensionManager(BusAddress::fromEnvironment(), Bundle::main());
    return *manager;
}

void SystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    if (!request) return;
    // The captured shared_ptr keeps the request alive even when the caller lets go of it right
    // after submitting.
    m_worker.async([this, request] {
        if (request->kind() == SystemExtensionRequest::Kind::activation) {
            activate(request);
        } else {
            findProperties(request);
        }
    });
}

void SystemExtensionManager::activate(const std::shared_ptr<SystemExtensionRequest>& request) {
    auto fail = [&](SystemExtensionError::Code code, std::string why) {
        // The request and the error are captured by value, because the queue may run this after
        // activate has returned.
        request->notify([request, error = SystemExtensionError{code, std::move(why)}](auto& delegate) {
            delegate.requestDidFailWithError(*request, error);
        });
    };
    auto needsApproval = [&] {
        request->notify([request](auto& delegate) { delegate.requestNeedsUserApproval(*request); });
    };

    auto bundled = findBundled(m_mainBundle, request->identifier());
    if (!bundled) {
        fail(SystemExtensionError::Code::extensionNotFound,
             "The extension " + request->identifier() + " is not in the app's bundle");
        return;
    }
    if (bundled->machServiceName.empty()) {
        fail(SystemExtensionError::Code::validationFailed,
             "The extension " + request->identifier() + " names no service in its information");
        return;
    }
    const std::string& name = bundled->machServiceName;

    // Declared before the proxies, which refer to it, so that it is destroyed after them.
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = connect(m_bus);
    } catch (const sdbus::Error& e) {
        fail(SystemExtensionError::Code::unknown,
             "Cannot connect to the " + m_bus.description() + ": " + e.getMessage());
        return;
    }
    auto busProxy = sdbus::createProxy(*connection, kBusName, kBusPath);
    auto extensionProxy = sdbus::createProxy(*connection, name, kSystemExtensionObjectPath);

    bool replaced = false;
    for (;;) {
        // Start it (or find it running), then ask who it is.
        SystemExtensionProperties current;
        try {
            // The bus starts only what a service file names, also when it runs already: ask first.
            bool running = false;
            busProxy->callMethod("NameHasOwner").onInterface(kBusName).withArguments(name).storeResultsTo(running);
            if (!running) {
                std::uint32_t started = 0;
                // The reply code is not examined: whether the extension really answers shows in
                // the GetAll call below.
                busProxy->callMethod("StartServiceByName")
                    .onInterface(kBusName)
                    .withTimeout(kStartTimeout)
                    .withArguments(name, std::uint32_t(0))
                    .storeResultsTo(started);
            }
            std::map<std::string, sdbus::Variant> values;
            extensionProxy->callMethod("GetAll")
                .onInterface("org.freedesktop.DBus.Properties")
                .withTimeout(kCallTimeout)
                .withArguments(std::string(kSystemExtensionInterface))
                .storeResultsTo(values);
            // A missing property or one that is not a string reads as empty. Such a reply then
            // counts as another version, unless the bundle has no version either.
            auto text = [&](const char* key) {
                auto it = values.find(key);
                if (it == values.end()) return std::string();
                try {
                    return it->second.get<std::string>();
                } catch (const sdbus::Error&) {
                    return std::string();
                }
            };
            current.bundleIdentifier = text("bundleIdentifier");
            current.bundleVersion = text("bundleVersion");
            current.bundleShortVersion = text("bundleShortVersion");
            current.isEnabled = true;
        } catch (const sdbus::Error& e) {
            // Denied access is reported as a needed approval rather than an error, and ends this
            // run without a finish or failure call. An unknown service means that the bus has
            // nothing to start under this name.
            if (e.getName() == kAccessDenied) {
                needsApproval(); // left pending until the user may reach the extension
            } else if (e.getName() == kServiceUnknown) {
                fail(SystemExtensionError::Code::extensionNotFound, errorOf(e).localizedDescription);
            } else {
                fail(SystemExtensionError::Code::unknown, errorOf(e).localizedDescription);
            }
            return;
        }

        const bool sameVersion = current.bundleVersion == bundled->properties.bundleVersion &&
                                 current.bundleShortVersion == bundled->properties.bundleShortVersion;
        // After a replacement the versions no longer matter. Without `replaced`, an extension that
        // kept reporting another version would be stopped and started without end.
        if (sameVersion || replaced) break;

        // Another version runs: the delegate decides whether the bundled one replaces it.
        auto answer = std::make_shared<std::promise<SystemExtensionReplacementAction>>();
        auto future = answer->get_future();
        // Sets the promise exactly once, as a second set_value would throw. When the delegate
        // answers replace, `given` becomes true and the cancel from the destructor is ignored;
        // when the call never runs, that cancel is the answer.
        struct Answer {
            std::shared_ptr<std::promise<SystemExtensionReplacementAction>> promise;
            std::atomic<bool> given{false};
            void give(SystemExtensionReplacementAction action) {
                if (!given.exchange(true)) promise->set_value(action);
            }
            ~Answer() { give(SystemExtensionReplacementAction::cancel); } // no delegate, or the queue dropped it
        };
        {
            // The inner block drops the worker's own reference before the wait. The queued call
            // then holds the last one, so if it is discarded the destructor answers at once
            // instead of after kAnswerTimeout.
            auto slot = std::make_shared<Answer>();
            slot->promise = answer;
            // Everything is captured by value: after a timeout the delegate may still be called
            // when activate is long over, and its late answer goes to a promise that nobody reads.
            request->notify([request, slot, current, bundledProperties = bundled->properties](auto& delegate) {
                slot->give(delegate.actionForReplacingExtension(*request, current, bundledProperties));
            });
        }
        // Blocks the worker. An answer that takes longer than 60 seconds counts as cancel.
        const auto action = future.wait_for(kAnswerTimeout) == std::future_status::ready
                                ? future.get()
                                : SystemExtensionReplacementAction::cancel;
        if (action != SystemExtensionReplacementAction::replace) {
            fail(SystemExtensionError::Code::requestCanceled, "The request to replace the extension was cancelled");
            return;
        }
        try {
            // With no result to store, sdbus-c++ makes the call when the temporary is destroyed at
            // the end of this statement, so errors still reach the catch below.
            extensionProxy->callMethod("terminate").onInterface(kSystemExtensionInterface).withTimeout(kCallTimeout);
        } catch (const sdbus::Error& e) {
            if (e.getName() == kAccessDenied) {
                needsApproval();
            } else {
                fail(SystemExtensionError::Code::unknown, errorOf(e).localizedDescription);
            }
            return;
        }
        // The old process must give up the name before the next pass, which would otherwise find
        // it still running and read the old version again. The steady clock keeps the limit
        // independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + kReplaceTimeout;
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() < deadline) {
            try {
                // Starts as true so that only a clear reply from the bus ends the wait.
                bool owned = true;
                busProxy->callMethod("NameHasOwner").onInterface(kBusName).withArguments(name).storeResultsTo(owned);
                gone = !owned;
            } catch (const sdbus::Error& e) {
                fail(SystemExtensionError::Code::unknown, errorOf(e).localizedDescription);
                return;
            }
            if (!gone) std::this_thread::sleep_for(20ms);
        }
        if (!gone) {
            fail(SystemExtensionError::Code::unknown, "The running extension did not stop to be replaced");
            return;
        }
        replaced = true;
    }
    request->notify([request](auto& delegate) {
        delegate.requestDidFinishWithResult(*request, SystemExtensionRequestResult::completed);
    });
}

// Reports the extension without starting it. The versions come from the bundle, not from the
// running process. An extension missing from the bundle or unknown to the bus gives an empty list,
// not a failure as in activate.
void SystemExtensionManager::findProperties(const std::shared_ptr<SystemExtensionRequest>& request) {
    std::vector<SystemExtensionProperties> found;
    auto bundled = findBundled(m_mainBundle, request->identifier());
    if (bundled && !bundled->machServiceName.empty()) {
        try {
            auto connection = connect(m_bus);
            auto busProxy = sdbus::createProxy(*connection, kBusName, kBusPath);
            bool owned = false;
            busProxy->callMethod("NameHasOwner")
                .onInterface(kBusName)
                .withArguments(bundled->machServiceName)
                .storeResultsTo(owned);
            std::vector<std::string> activatable;
            // Needed only when nobody owns the name: an extension that could be started is still
            // reported, with isEnabled false.
            if (!owned) busProxy->callMethod("ListActivatableNames").onInterface(kBusName).storeResultsTo(activatable);
            if (owned ||
                std::find(activatable.begin(), activatable.end(), bundled->machServiceName) != activatable.end()) {
                bundled->properties.isEnabled = owned;
                found.push_back(bundled->properties);
            }
        } catch (const sdbus::Error& e) {
            request->notify(
                [request, error = errorOf(e)](auto& delegate) { delegate.requestDidFailWithError(*request, error); });
            // Returns here so that the delegate gets the error alone and not an empty list as
            // well.
            return;
        }
    }
    request->notify([request, found](auto& delegate) { delegate.requestFoundProperties(*request, found); });
}

} // namespace tw::platform
