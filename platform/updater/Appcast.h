#pragma once

// The update feed: an RSS 2.0 document whose items each announce one release of the app. The package itself is the
// item's enclosure; what the updater needs beyond RSS sits in attributes of our own namespace on it:
//
//   <rss version="2.0" xmlns:tw="https://tarnwick.com/xml/update/1">
//     <channel><title>Tarnwick</title>
//       <item>
//         <title>Tarnwick 1.2.0</title>
//         <description>What changed (plain text)</description>
//         <enclosure url="https://updates.example/tarnwick_1.2.0-7_amd64.deb" length="1234567"
//                    type="application/vnd.debian.binary-package"
//                    tw:version="7" tw:shortVersionString="1.2.0" tw:edSignature="<base64 of 64 bytes>"/>
//       </item>
//     </channel>
//   </rss>
//
// tw:version is compared with the app's build number (CFBundleVersion); tw:shortVersionString is what people see.
// The feed comes from the network: it is read with expat, capped in size, and a document type declaration (and with
// it any entity) is refused outright.

#include "base/Expected.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

inline constexpr const char* kAppcastNamespace = "https://tarnwick.com/xml/update/1";
/// The longest feed read; a longer one is refused whole.
inline constexpr std::size_t kMaxAppcastBytes = 1024 * 1024;

struct AppcastItem {
    std::string title;
    /// The release notes, shown as plain text.
    std::string releaseNotes;
    /// The enclosure: where the package is, its announced length, and its Ed25519 signature (base64).
    std::string url;
    std::uint64_t length = 0;
    std::string version;
    std::string shortVersion;
    std::string edSignature;

    /// What people see: the short version, else the version.
    const std::string& displayVersion() const { return shortVersion.empty() ? version : shortVersion; }
};

struct AppcastError {
    std::string description;
};

/// The items of a feed, in document order. Items without an enclosure or without tw:version are skipped (news
/// items); everything else about an item is checked later, when it is chosen. An error for a document that is not
/// well-formed, too large, not RSS, or that declares a document type.
Expected<std::vector<AppcastItem>, AppcastError> parseAppcast(std::string_view document);

/// Compares two versions as dotted numbers ("1.10" > "1.9", "1.2" == "1.2.0"); a part that is not a number is
/// compared as text after the numbers. Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

} // namespace tw::platform
