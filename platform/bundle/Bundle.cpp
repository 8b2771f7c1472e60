/*
 * Finds a bundle directory, reads its JSON information file and answers lookups in it. A bundle
 * comes from a given path, or from an executable's location, which is how main() finds the running
 * program's own. The information is always held as a JSON object, empty when the file is absent or
 * malformed, so lookups need no check of their own and report a missing key as no value.
 */
#include "platform/bundle/Bundle.h"

#include "platform/oslog/OSLog.h"

#include <fstream>
#include <sstream>

namespace tw::platform {

namespace fs = std::filesystem;

namespace {

nlohmann::json readInfo(const fs::path& bundle) {
    const fs::path file = bundle / "Contents" / Bundle::kInfoFileName;
    std::ifstream in(file, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::ostringstream text;
    text << in.rdbuf();
    // The false argument turns parse exceptions off; broken text comes back as a discarded value,
    // tested next.
    auto info = nlohmann::json::parse(text.str(), nullptr, false);
    if (info.is_discarded() || !info.is_object()) {
        oslog::defaultLog().error("Bundle: %{public}@ is not a JSON object; the bundle has no information",
                                  file.string());
        return nlohmann::json::object();
    }
    return info;
}

} // namespace

std::optional<Bundle> Bundle::atPath(const fs::path& path) {
    std::error_code ec;
    // The error-code form does not throw, so a path that is missing or unreadable gives nothing,
    // just as a plain file does.
    if (!fs::is_directory(path, ec)) return std::nullopt;
    return Bundle(path, readInfo(path));
}

Bundle Bundle::containing(const fs::path& executable) {
    const fs::path directory = executable.parent_path();
    // For /Apps/Foo.app/Contents/MacOS/Foo the bundle is /Apps/Foo.app. An executable outside this
    // layout gets its own directory as the bundle, with empty information.
    if (directory.filename() == "MacOS" && directory.parent_path().filename() == "Contents") {
        const fs::path bundle = directory.parent_path().parent_path();
        return Bundle(bundle, readInfo(bundle));
    }
    return Bundle(directory, nlohmann::json::object());
}

const Bundle& Bundle::main() {
    static const Bundle bundle = [] {
        std::error_code ec;
        fs::path executable = fs::read_symlink("/proc/self/exe", ec);
        // "unknown" only stands in for a file name: containing() strips it, so the current
        // directory takes the place of the executable's.
        return containing(ec ? fs::current_path() / "unknown" : executable);
    }();
    return bundle;
}

fs::path Bundle::executablePath() const {
    auto name = stringForInfoKey("CFBundleExecutable");
    // Without a name in the information, the bundle's own is used: Foo.app gives
    // Contents/MacOS/Foo.
    return contentsPath() / "MacOS" / (name ? *name : m_path.stem().string());
}

std::optional<std::string> Bundle::stringForInfoKey(const std::string& key) const {
    auto it = m_info.find(key);
    // A value of another type, such as a number, counts as absent and is not converted.
    if (it == m_info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string Bundle::infoString(const std::string& key) const {
    return stringForInfoKey(key).value_or(kMissingValue);
}

std::optional<std::string> Bundle::machServiceName() const {
    auto extension = m_info.find("NetworkExtension");
    if (extension == m_info.end() || !extension->is_object()) return std::nullopt;
    auto name = extension->find("NEMachServiceName");
    if (name == extension->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

Bundle::Listing Bundle::contentsOf(const fs::path& relativeDirectory) const {
    Listing listing;
    std::error_code ec;
    fs::directory_iterator it(m_path / relativeDirectory, ec);
    // The message distinguishes a directory that cannot be opened from an empty one, since both
    // have no entries.
    if (ec) {
        listing.error = ec.message();
        return listing;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            listing.error = ec.message();
            return listing;
        }
        const std::string name = it->path().filename().string();
        // Hidden entries are left out. The rest keep the iterator's order, which is unspecified,
        // so callers needing a fixed order must sort.
        if (!name.empty() && name[0] == '.') continue;
        listing.entries.push_back(it->path());
    }
    return listing;
}

} // namespace tw::platform
