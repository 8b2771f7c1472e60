#pragma once

// Reading a rules file: the file is RC4-enciphered gzip. The key is the lower-case hexadecimal MD5 text
// of an 8-character secret that this build was configured with, taken as its 32 ASCII bytes.

#include "base/Expected.h"
#include "shared/Gzip.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class Decrypt {
public:
    /// The deciphered and decompressed content of one rules file, with this build's secret; nothing when
    /// the file cannot be read or does not decompress (logged as "Agent: Error reading file: ...").
    static std::optional<std::vector<std::uint8_t>> readRulesFile(const std::filesystem::path& file);
    /// The same with a given secret and decompression limit.
    static std::optional<std::vector<std::uint8_t>> readRulesFile(const std::filesystem::path& file,
                                                                  std::string_view secret,
                                                                  std::size_t maxSize = kDefaultGunzipLimit);

    /// Deciphers the bytes of a rules file in place and decompresses them.
    static Expected<std::vector<std::uint8_t>, GzipError>
    unpack(std::vector<std::uint8_t> fileBytes, std::string_view secret, std::size_t maxSize = kDefaultGunzipLimit);

    /// The RC4 key made from a secret: the 32 characters of its MD5 digest in lower-case hexadecimal.
    static std::string rulesKey(std::string_view secret);

    /// The secret this build deciphers rules files with.
    static std::string_view rulesSecret();
};

} // namespace tw
