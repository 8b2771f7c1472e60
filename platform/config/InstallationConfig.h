#pragma once

// The configuration of one installation: where the update server, the management console and the geo-IP
// service live, who the tenant is, the secret of the rules files and an optional CA file that HTTPS peers
// are verified against. The daemon and the apps read the same file.
//
// The file is a JSON object:
//   {
//     "updateServerURL": "https://updates.example.net",
//     "consoleURL":      "https://console.example.net",
//     "geoIpURL":        "https://geo.example.net",
//     "tenantId":        "t-1234",             (optional)
//     "rulesSecret":     "8 chars.",
//     "caFile":          "/etc/tarnwick/ca.pem" (optional; else the system's CA bundle)
//   }
// Base URLs are "https://host[:port]" with no path, query or trailing slash; the callers append their paths.

#include "base/Expected.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tw::platform {

/// Where the configuration lives unless kConfigPathEnv names another file.
inline constexpr const char* kDefaultConfigPath = "/etc/tarnwick/tarnwick.conf";
/// The environment variable that points the programs at another configuration file (tests, the demo).
inline constexpr const char* kConfigPathEnv = "TARNWICK_CONFIG";

/// Why a configuration could not be read: the file, the key at fault (empty when the whole file is) and what
/// is wrong with it.
struct ConfigError {
    std::filesystem::path file;
    std::string key;
    std::string reason;
    /// The file is not there at all: a plain installation, not a fault in one.
    bool missing = false;

    /// One line for the log: `<file>: "<key>": <reason>` or `<file>: <reason>`.
    std::string message() const;
};

struct InstallationConfig {
    std::string updateServerURL;
    std::string consoleURL;
    std::string geoIpURL;
    /// The tenant identity sent with console requests; none when the installation has none.
    std::optional<std::string> tenantId;
    /// The 8-character text from which the rules-file key is derived.
    std::string rulesSecret;
    /// A PEM file of trusted CAs for every HTTPS peer; none: the system's bundle.
    std::optional<std::filesystem::path> caFile;

    /// Reads and checks the file.
    static Expected<InstallationConfig, ConfigError> load(const std::filesystem::path& file);
    /// Parses a configuration's text; `file` only names it in errors (and anchors a relative caFile).
    static Expected<InstallationConfig, ConfigError> parse(const std::string& text, const std::filesystem::path& file);
    /// The file that this process reads: $TARNWICK_CONFIG when set and not empty, else kDefaultConfigPath.
    static std::filesystem::path path();
    /// load(path()).
    static Expected<InstallationConfig, ConfigError> loadDefault();
};

} // namespace tw::platform
