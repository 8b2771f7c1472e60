#pragma once

// System-extension requests: activating the filter extension that ships inside the app, and asking whether it is
// installed. The extension is a D-Bus activatable service: its service file (packaging/dbus) names its program,
// so the bus starts it; the extension answers on its bus name (the NEMachServiceName of its information
// dictionary) with its identity at kSystemExtensionObjectPath (see SystemExtensionService.h).
//
// Activation, on the manager's worker thread:
//   1. the bundled extension with the request's identifier (Contents/Library/SystemExtensions of the main bundle);
//   2. unless its bus name is owned already, StartServiceByName of it: no service file (ServiceUnknown) fails the
//      request;
//   3. its properties: a user outside the group "tarnwick" is refused by the bus policy (AccessDenied), which is
//      the request needing the user's approval (an administrator adds the user to the group); it stays pending;
//   4. a running extension of another version than the bundled one: the delegate is asked; replace = its
//      terminate method, wait until its name is gone, start it again (once);
//   5. completed (result 0).
// A properties request lists the bundled extension once when its name is activatable or owned, else nothing.
//
// Delegate callbacks are posted through the request's queue (the app's main queue); the delegate is looked up
// when a callback runs there, so clearing it on that thread stops further callbacks.

#include "platform/bundle/Bundle.h"
#include "platform/xpc/BusAddress.h"
#include "platform/xpc/WorkQueue.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::platform {

inline constexpr const char* kSystemExtensionObjectPath = "/com/tarnwick/macos/agent/filter/SystemExtension";
inline constexpr const char* kSystemExtensionInterface = "com.tarnwick.macos.agent.SystemExtension";

struct SystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;      ///< CFBundleVersion
    std::string bundleShortVersion; ///< CFBundleShortVersionString
    std::filesystem::path url;      ///< the bundle, when known
    bool isEnabled = false;         ///< running now
};

enum class SystemExtensionRequestResult : long { completed = 0, willCompleteAfterReboot = 1 };
enum class SystemExtensionReplacementAction { cancel, replace };

struct SystemExtensionError {
    enum class Code {
        unknown = 1,
        extensionNotFound = 4,
        validationFailed = 9,
        requestCanceled = 11,
    };
    Code code = Code::unknown;
    std::string localizedDescription;
};

class SystemExtensionRequest;

class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;
    virtual void requestDidFinishWithResult(const SystemExtensionRequest& request,
                                            SystemExtensionRequestResult result) = 0;
    virtual void requestDidFailWithError(const SystemExtensionRequest& request, const SystemExtensionError& error) = 0;
    virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
    virtual SystemExtensionReplacementAction
    actionForReplacingExtension(const SystemExtensionRequest& request, const SystemExtensionProperties& existing,
                                const SystemExtensionProperties& extension) = 0;
    virtual void requestFoundProperties(const SystemExtensionRequest& request,
                                        const std::vector<SystemExtensionProperties>& properties) = 0;
};

class SystemExtensionRequest : public std::enable_shared_from_this<SystemExtensionRequest> {
public:
    enum class Kind { activation, properties };
    /// Where the delegate is called: a function that runs a block later on the delegate's thread.
    using Queue = std::function<void(std::function<void()>)>;

    static std::shared_ptr<SystemExtensionRequest> activationRequest(std::string identifier, Queue queue);
    static std::shared_ptr<SystemExtensionRequest> propertiesRequest(std::string identifier, Queue queue);

    Kind kind() const { return m_kind; }
    const std::string& identifier() const { return m_identifier; }

    /// Set and cleared on the queue's thread; the request does not own it.
    void setDelegate(SystemExtensionRequestDelegate* delegate);
    SystemExtensionRequestDelegate* delegate() const;

    /// Posts a call of the delegate to the queue (internal to the manager).
    void notify(std::function<void(SystemExtensionRequestDelegate&)> call);

private:
    SystemExtensionRequest(Kind kind, std::string identifier, Queue queue)
        : m_kind(kind), m_identifier(std::move(identifier)), m_queue(std::move(queue)) {}

    const Kind m_kind;
    const std::string m_identifier;
    const Queue m_queue;
    mutable std::mutex m_mutex;
    SystemExtensionRequestDelegate* m_delegate = nullptr;
};

class SystemExtensionManager {
public:
    /// Requests on `bus` for the extensions inside `mainBundle`.
    SystemExtensionManager(BusAddress bus, Bundle mainBundle);
    /// Waits for the request under way.
    ~SystemExtensionManager();

    /// The app's manager: BusAddress::fromEnvironment(), Bundle::main().
    static SystemExtensionManager& shared();

    /// Runs the request on the manager's worker; requests run one after another.
    void submitRequest(std::shared_ptr<SystemExtensionRequest> request);

private:
    void activate(const std::shared_ptr<SystemExtensionRequest>& request);
    void findProperties(const std::shared_ptr<SystemExtensionRequest>& request);

    const BusAddress m_bus;
    const Bundle m_mainBundle;
    WorkQueue m_worker{"com.tarnwick.app.systemextensions"};
};

} // namespace tw::platform
