#include "tests/support/TestClient.h"

#include "platform/xpc/BusAddress.h"

namespace fs = std::filesystem;

namespace tw::test {

fs::path testClientProgram() {
    return TW_TEST_CLIENT;
}

std::unique_ptr<ChildProcess> startTestClient(const fs::path& directory, const std::string& name,
                                              const std::string& busAddress, const std::vector<std::string>& launcher) {
    const fs::path copy = directory / name;
    std::error_code error;
    if (!fs::exists(copy)) {
        // A copy, not a link: the daemon reads the peer's executable through /proc, which resolves links.
        fs::copy_file(testClientProgram(), copy, error);
        if (error) return nullptr;
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, error);
    }
    std::vector<std::string> argv = launcher;
    argv.push_back(copy.string());
    return ChildProcess::start(argv, {{platform::kBusAddressEnv, busAddress}});
}

} // namespace tw::test
