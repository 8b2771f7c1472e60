/*
 * Turns the JSON text of an installation's configuration into checked values, or into a single
 * error that says which file and key are at fault. Control runs from loadDefault, which picks the
 * path, through load, which reads the bytes, to parse, where the content is judged. The first
 * failed check ends the parse, so a caller gets either a complete configuration or an error, never
 * a partly filled one.
 */
#include "platform/config/InstallationConfig.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tw::platform {

namespace {

using Result = Expected<InstallationConfig, ConfigError>;

ConfigError fault(const std::filesystem::path& file, std::string key, std::string reason) {
    return ConfigError{file, std::move(key), std::move(reason)};
}

/// Checks that `url` is "https://authority" and returns it without a trailing slash; the reason otherwise.
std::optional<std::string> checkBaseURL(const std::string& url, std::string& reason) {
    static constexpr std::string_view scheme = "https://";
    if (url.rfind(scheme, 0) != 0) {
        reason = "must be an https:// URL, got \"" + url + "\"";
        return std::nullopt;
    }
    std::string authority = url.substr(scheme.size());
    if (!authority.empty() && authority.back() == '/') authority.pop_back();
    if (authority.empty()) {
        reason = "has no host";
        return std::nullopt;
    }
    for (char c : authority) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the <= 0x20 test for
        // spaces and control characters; the cast prevents that.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '?' || c == '#' || c == '@' || u <= 0x20 || u == 0x7f) {
            reason =
                "must be a base URL (scheme and host, optionally a port; no path, query or user), got \"" + url + "\"";
            return std::nullopt;
        }
    }
    return std::string(scheme) + authority;
}

} // namespace

std::string ConfigError::message() const {
    if (key.empty()) return file.string() + ": " + reason;
    return file.string() + ": \"" + key + "\": " + reason;
}

Result InstallationConfig::parse(const std::string& text, const std::filesystem::path& file) {
    nlohmann::json root;
    try {
        // The parser throws on malformed text; the exception is turned into a ConfigError here so
        // that callers have one error path.
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return unexpected(fault(file, "", std::string("not valid JSON: ") + e.what()));
    }
    if (!root.is_object()) return unexpected(fault(file, "", "must hold a JSON object"));

    InstallationConfig config;
    // An explicit null counts as missing. The value is stored before the test for emptiness, which
    // does no harm because an error discards the whole configuration.
    auto requiredString = [&](const char* key, std::string& out) -> std::optional<ConfigError> {
        auto it = root.find(key);
        if (it == root.end() || it->is_null()) return fault(file, key, "missing");
        if (!it->is_string()) return fault(file, key, "must be a string");
        out = it->get<std::string>();
        if (out.empty()) return fault(file, key, "must not be empty");
        return std::nullopt;
    };
    // Absent and null both leave the output unset and are no error. An empty string is let
    // through, so a key that can't be empty needs its own test, as caFile has below.
    auto optionalString = [&](const char* key, std::optional<std::string>& out) -> std::optional<ConfigError> {
        auto it = root.find(key);
        if (it == root.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) return fault(file, key, "must be a string");
        out = it->get<std::string>();
        return std::nullopt;
    };

    struct UrlKey {
        const char* key;
        std::string* out;
    };
    // Each key is paired with the field it fills, so the three URLs share the same checks and are
    // stored in the normalized form.
    for (UrlKey k : {UrlKey{"updateServerURL", &config.updateServerURL}, UrlKey{"consoleURL", &config.consoleURL},
                     UrlKey{"geoIpURL", &config.geoIpURL}}) {
        if (auto err = requiredString(k.key, *k.out)) return unexpected(*err);
        std::string reason;
        auto url = checkBaseURL(*k.out, reason);
        if (!url) return unexpected(fault(file, k.key, reason));
        *k.out = *url;
    }

    if (auto err = requiredString("rulesSecret", config.rulesSecret)) return unexpected(*err);
    // The size is in UTF-8 bytes, so eight ASCII characters pass.
    if (config.rulesSecret.size() != 8)
        return unexpected(
            fault(file, "rulesSecret", "must be 8 characters, got " + std::to_string(config.rulesSecret.size())));

    if (auto err = optionalString("tenantId", config.tenantId)) return unexpected(*err);

    std::optional<std::string> ca;
    if (auto err = optionalString("caFile", ca)) return unexpected(*err);
    if (ca) {
        if (ca->empty()) return unexpected(fault(file, "caFile", "must not be empty"));
        std::filesystem::path caPath(*ca);
        // A relative path starts at the configuration file's directory, not the working directory:
        // "ca.pem" named in /etc/tarnwick/tarnwick.conf means /etc/tarnwick/ca.pem.
        if (caPath.is_relative()) caPath = file.parent_path() / caPath;
        // The file is opened only to find out now whether it can be; its contents are not looked
        // at here.
        std::ifstream probe(caPath);
        if (!probe) return unexpected(fault(file, "caFile", "cannot read " + caPath.string()));
        config.caFile = caPath;
    }
    return config;
}

Result InstallationConfig::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // Saved at once, because building the message could change errno.
        int err = errno;
        ConfigError error = fault(file, "", std::string("cannot read the file: ") + std::strerror(err));
        error.missing = err == ENOENT;
        return unexpected(std::move(error));
    }
    std::ostringstream text;
    // An empty file gives empty text, which parse reports as invalid JSON.
    text << in.rdbuf();
    if (in.bad()) return unexpected(fault(file, "", "cannot read the file"));
    return parse(text.str(), file);
}

std::filesystem::path InstallationConfig::path() {
    const char* env = std::getenv(kConfigPathEnv);
    if (env && *env) return env;
    return kDefaultConfigPath;
}

Result InstallationConfig::loadDefault() {
    return load(path());
}

} // namespace tw::platform
