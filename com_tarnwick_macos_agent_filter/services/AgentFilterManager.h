#pragma once

// The filter configuration as the filter manager serves it to the apps: load, save and remove of the
// FilterConfiguration.json file that the daemon follows (see platform/netext/FilterConfiguration.h). A save
// writes the file whole; the daemon notices the change, applies it and then announces it.

#include "platform/filtermanager/FilterManagerService.h"

#include <filesystem>

namespace tw {

class AgentFilterManager final : public platform::FilterManagerBackend {
public:
    explicit AgentFilterManager(std::filesystem::path file) : m_file(std::move(file)) {}

    Expected<platform::FilterManagerState, std::string> load() override;
    std::optional<std::string> save(const platform::FilterManagerState& state) override;
    std::optional<std::string> remove() override;

private:
    const std::filesystem::path m_file;
};

} // namespace tw
