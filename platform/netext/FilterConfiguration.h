#pragma once

// The filter configuration: whether the content filter is switched on, and which of its providers run. It
// is a small JSON file in the extension's container, written by whoever manages the filter (the app's filter
// manager, an administrator, the demo) and read by the extension at start and whenever it changes:
//
//   {"enabled": true, "filterSockets": true, "filterPackets": true}
//
// "enabled" switches the whole filter; "filterSockets" runs the flow filter and "filterPackets" the DNS
// learning beside it (both true when absent). A missing file is a filter that was never switched on. The filter
// manager also keeps "provider" (false once its provider configuration was removed; true when absent, so a file
// written by hand means what it says) and "localizedDescription" (the name the configuration is shown under).

#include "base/Expected.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tw::platform {

struct FilterConfiguration {
    static constexpr const char* kFileName = "FilterConfiguration.json";

    bool enabled = false;
    bool filterSockets = true;
    bool filterPackets = true;
    bool provider = true;
    std::string localizedDescription;

    /// Whether the flow filter (and the packet filter) should run.
    bool runsFlowFilter() const { return enabled && provider && filterSockets; }
    bool runsPacketFilter() const { return enabled && provider && filterPackets; }

    /// The configuration in `file`: off and without provider when the file does not exist; an error (with the
    /// file and what is wrong) when it cannot be read or is not such an object.
    static Expected<FilterConfiguration, std::string> load(const std::filesystem::path& file);
    static Expected<FilterConfiguration, std::string> parse(const std::string& text);
    std::string encode() const;
    /// Writes the file whole (temporary file, flush, rename), creating its directory. False when it cannot.
    bool save(const std::filesystem::path& file) const;

    bool operator==(const FilterConfiguration&) const = default;
};

/// Calls back whenever the configuration file is written, replaced or removed (a watch on its directory,
/// which is created when missing). The callback runs on the monitor's own thread.
class FilterConfigurationMonitor {
public:
    FilterConfigurationMonitor(std::filesystem::path file, std::function<void()> changed);
    ~FilterConfigurationMonitor();
    FilterConfigurationMonitor(const FilterConfigurationMonitor&) = delete;
    FilterConfigurationMonitor& operator=(const FilterConfigurationMonitor&) = delete;

    /// Nothing when watching, else why not.
    std::optional<std::string> start();
    void stop();

private:
    void loop();

    std::filesystem::path m_file;
    std::function<void()> m_changed;
    int m_inotify = -1;
    int m_stopFd = -1;
    std::thread m_thread;
};

} // namespace tw::platform
