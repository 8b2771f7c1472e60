#pragma once

// Bundles: the programs are installed as bundle trees, so that a program finds the others beside it and its own
// facts (identifier, name, version, update feed) in its information dictionary:
//
//   Tarnwick.app/Contents/MacOS/Tarnwick                                      the desktop app
//   Tarnwick.app/Contents/Info.json                                           its information dictionary
//   Tarnwick.app/Contents/Library/SystemExtensions/<id>.systemextension/...   the filter daemon, a bundle itself
//   Tarnwick.app/Contents/Library/LoginItems/TarnwickHelper.app/...           the tray helper
//
// A bundle is a directory whose Contents/Info.json holds a JSON object (the information dictionary). A program
// inside a bundle is Contents/MacOS/<name>; executables keep their names, because the filter daemon tells its
// peers apart by them.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform {

class Bundle {
public:
    static constexpr const char* kInfoFileName = "Info.json";
    /// What infoString gives for a missing key: the warning sign U+26A0 with variation selector U+FE0F.
    static constexpr const char* kMissingValue = "\xE2\x9A\xA0\xEF\xB8\x8F";

    /// The bundle at `path` (a directory). Nothing when there is no such directory. A bundle without an
    /// information dictionary, or with one that is not a JSON object, has an empty one (the latter is logged).
    static std::optional<Bundle> atPath(const std::filesystem::path& path);
    /// The bundle that holds an executable: <bundle> for <bundle>/Contents/MacOS/<file>. An executable outside a
    /// bundle (a build tree) has its own directory as bundle, with an empty information dictionary.
    static Bundle containing(const std::filesystem::path& executable);
    /// The running program's bundle, from /proc/self/exe, read once.
    static const Bundle& main();

    const std::filesystem::path& bundlePath() const { return m_path; }
    /// <bundle>/Contents.
    std::filesystem::path contentsPath() const { return m_path / "Contents"; }
    /// The program: Contents/MacOS/<CFBundleExecutable>, or the bundle's name without its extension when the
    /// key is missing.
    std::filesystem::path executablePath() const;

    const nlohmann::json& infoDictionary() const { return m_info; }
    /// The string under a key of the information dictionary; nothing when absent or not a string.
    std::optional<std::string> stringForInfoKey(const std::string& key) const;
    /// The string under the key, else the warning sign (kMissingValue).
    std::string infoString(const std::string& key) const;
    std::optional<std::string> bundleIdentifier() const { return stringForInfoKey("CFBundleIdentifier"); }
    /// The bus name of a filter extension (NetworkExtension.NEMachServiceName).
    std::optional<std::string> machServiceName() const;

    /// The bundles directly inside a directory of this bundle ("Contents/Library/SystemExtensions"), in the
    /// order the file system lists them, hidden entries left out. An error text when the directory cannot be
    /// listed.
    struct Listing {
        std::vector<std::filesystem::path> entries;
        std::optional<std::string> error;
    };
    Listing contentsOf(const std::filesystem::path& relativeDirectory) const;

private:
    Bundle(std::filesystem::path path, nlohmann::json info) : m_path(std::move(path)), m_info(std::move(info)) {}

    std::filesystem::path m_path;
    nlohmann::json m_info;
};

} // namespace tw::platform
