#include "tests/platform/updater/StandInPackageKit.h"

#include "platform/xpc/BusConnection.h"

#include <filesystem>

namespace tw::test {

namespace {
constexpr const char* kName = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";
} // namespace

struct StandInPackageKit::State {
    std::mutex mutex;
    std::vector<Call> calls;
    std::string refusal;
    std::uint32_t refusalCode = 10;
    bool holdFinished = false;
    std::vector<std::unique_ptr<sdbus::IObject>> transactions;
    std::vector<std::string> pendingHints;
    std::function<void()> onInstall;
};

StandInPackageKit::StandInPackageKit(const std::string& busAddress) : m_state(std::make_shared<State>()) {
    m_connection = tw::platform::connectToBusAt(busAddress);
    m_root = sdbus::createObject(*m_connection, "/org/freedesktop/PackageKit");
    auto* connection = m_connection.get();
    m_root->registerMethod("CreateTransaction").onInterface(kName).implementedAs([state = m_state, connection] {
        std::lock_guard lock(state->mutex);
        sdbus::ObjectPath path("/" + std::to_string(state->transactions.size() + 1));
        auto transaction = sdbus::createObject(*connection, path);
        auto* object = transaction.get();
        transaction->registerMethod("SetHints")
            .onInterface(kTransaction)
            .implementedAs([state](const std::vector<std::string>& hints) {
                std::lock_guard lock(state->mutex);
                state->pendingHints = hints;
            });
        transaction->registerMethod("InstallFiles")
            .onInterface(kTransaction)
            .implementedAs([state, object](const std::uint64_t& flags, const std::vector<std::string>& files) {
                std::string refusal;
                std::uint32_t code = 10;
                std::function<void()> hook;
                bool hold = false;
                {
                    std::lock_guard lock(state->mutex);
                    Call call{flags, files, {}, state->pendingHints};
                    for (const auto& f : files) {
                        std::error_code ec;
                        auto size = std::filesystem::file_size(f, ec);
                        call.sizes.push_back(ec ? -1 : static_cast<long long>(size));
                    }
                    state->calls.push_back(std::move(call));
                    refusal = state->refusal;
                    code = state->refusalCode;
                    hook = state->onInstall;
                    hold = state->holdFinished;
                }
                if (hook) hook();
                if (hold) return;
                if (!refusal.empty()) {
                    object->emitSignal("ErrorCode").onInterface(kTransaction).withArguments(code, refusal);
                }
                object->emitSignal("Finished")
                    .onInterface(kTransaction)
                    .withArguments(std::uint32_t(refusal.empty() ? 1 : 2), std::uint32_t(5));
            });
        transaction->registerSignal("ErrorCode").onInterface(kTransaction).withParameters<std::uint32_t, std::string>();
        transaction->registerSignal("Finished")
            .onInterface(kTransaction)
            .withParameters<std::uint32_t, std::uint32_t>();
        transaction->finishRegistration();
        state->transactions.push_back(std::move(transaction));
        return path;
    });
    m_root->finishRegistration();
    m_connection->requestName(kName);
    m_connection->enterEventLoopAsync();
}

StandInPackageKit::~StandInPackageKit() {
    m_connection->leaveEventLoop();
    m_root.reset();
    m_state->transactions.clear();
}

void StandInPackageKit::refuse(std::string details, std::uint32_t code) {
    std::lock_guard lock(m_state->mutex);
    m_state->refusal = std::move(details);
    m_state->refusalCode = code;
}

void StandInPackageKit::holdFinished() {
    std::lock_guard lock(m_state->mutex);
    m_state->holdFinished = true;
}

void StandInPackageKit::onInstall(std::function<void()> hook) {
    std::lock_guard lock(m_state->mutex);
    m_state->onInstall = std::move(hook);
}

std::vector<StandInPackageKit::Call> StandInPackageKit::calls() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->calls;
}

} // namespace tw::test
