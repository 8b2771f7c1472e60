#pragma once

// A defaults suite: a named set of typed values kept in one file, shared between processes.
//
// The file is a JSON object (see PropertyValue for the value forms). Every change is written whole to a
// temporary file in the same directory, flushed and renamed over the suite, under an exclusive lock, after
// re-reading the file so that another process's changes are kept. Reads notice another process's writes
// (the file's identity and modification time are checked on every read), and never wait for a write of this
// process to be flushed: until it is renamed into place they see the values before it.

#include "platform/defaults/PropertyValue.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tw::platform {

/// Which program's container a suite lives in.
enum class ContainerRole {
    app,       ///< the desktop app and the tray helper: $XDG_DATA_HOME/<group>
    extension, ///< the filter daemon: /var/lib/<group>
};

/// The environment variable that moves every container under one root (tests, the demo):
/// <root>/app/<group> and <root>/extension/<group>.
inline constexpr const char* kContainerRootEnv = "TARNWICK_CONTAINER_ROOT";

/// The container directory of an app group for a role (not created).
std::filesystem::path containerDirectory(const std::string& group, ContainerRole role);

class DefaultsSuite {
public:
    /// The file that holds the suite `name` in the container of `group` (nothing is created).
    static std::filesystem::path filePath(const std::string& name, const std::string& group, ContainerRole role);
    /// Opens (creating the directory when needed) the suite `name` in the container of `group`.
    /// Nothing when the directory cannot be created or an existing file cannot be read.
    static std::shared_ptr<DefaultsSuite> open(const std::string& name, const std::string& group, ContainerRole role);
    /// Opens a suite kept in an explicit file.
    static std::shared_ptr<DefaultsSuite> openFile(const std::filesystem::path& file);

    const std::filesystem::path& path() const { return m_path; }

    std::optional<PropertyValue> object(const std::string& key) const;
    /// The string under the key; a stored number gives its decimal text; nothing otherwise.
    std::optional<std::string> string(const std::string& key) const;
    /// The Bool under the key; a number is true when non-zero; a string "YES"/"true"/"1" is true.
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<Date> date(const std::string& key) const;
    /// Every key and value.
    PropertyDictionary dictionaryRepresentation() const;

    /// Stores a value. False when the file could not be written (the suite is then unchanged).
    bool set(const std::string& key, const PropertyValue& value);
    bool remove(const std::string& key);
    /// Several changes in one write: values to set, then keys to remove.
    bool update(const PropertyDictionary& toSet, const std::vector<std::string>& toRemove);
    /// Replaces the whole suite with `values`, keeping the listed keys of the current contents.
    bool replaceAll(const PropertyDictionary& values, const std::vector<std::string>& keep = {});
    /// Re-reads the file now. False when it exists but cannot be read.
    bool synchronize();

private:
    explicit DefaultsSuite(std::filesystem::path path);

    struct FileStamp {
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = -1, mtimeNs = 0;
        bool operator==(const FileStamp&) const = default;
    };

    bool reloadIfChanged() const; // with m_mutex held
    bool readFile(PropertyDictionary& out, FileStamp& stamp) const;
    template <typename Change> bool modify(Change&& change);

    std::filesystem::path m_path;
    std::filesystem::path m_lockPath;
    std::mutex m_writeMutex;    // one writer at a time, for the whole of a write
    mutable std::mutex m_mutex; // the cached values and stamp; never held across file work of a write
    mutable PropertyDictionary m_values;
    mutable FileStamp m_stamp;
};

} // namespace tw::platform
