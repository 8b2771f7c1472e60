/*
 * Turns a sealed rules file into plain bytes: it is read whole into memory, deciphered in place
 * and decompressed up to a size limit. readRulesFile() drives the steps and unpack() does the last
 * two on a buffer of its own. The inner steps hand their errors back as values; readRulesFile()
 * logs them and gives its caller just an empty optional. No state is kept between calls.
 */
#include "com_tarnwick_macos_agent_filter/services/Decrypt.h"

#include "base/StringHelpers.h"
#include "com_tarnwick_macos_agent_filter/services/RC4Stream.h"
#include "platform/oslog/OSLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#ifndef TARNWICK_RULES_SECRET
#error "TARNWICK_RULES_SECRET must name the 8-character rules secret"
#endif

namespace tw {
namespace {

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file, or the reason it could not be read.
Expected<std::vector<std::uint8_t>, std::string> readWholeFile(const std::filesystem::path& file) {
    // The error number comes in by value because building the message may itself change errno.
    auto failure = [&](int err) {
        return unexpected(std::string("The file \"") + file.string() + "\" couldn't be read: " + std::strerror(err));
    };
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(file.c_str(), "rb"));
    if (!f) return failure(errno);
    std::vector<std::uint8_t> bytes;
    try {
        std::error_code ec;
        // The size is only a hint that saves reallocations; if it cannot be had, the loop still
        // reads to the end. A file of 150,000 bytes arrives in chunks of 65,536, 65,536 and
        // 18,928.
        auto size = std::filesystem::file_size(file, ec);
        if (!ec) bytes.reserve(size);
        std::uint8_t chunk[64 * 1024];
        std::size_t n;
        // Cleared so that a stale value from an earlier call is not reported as the cause of a
        // read error.
        errno = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
    } catch (const std::bad_alloc&) {
        return failure(ENOMEM);
    }
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    // EIO stands in when errno was not set, since the text for 0 would describe success.
    if (std::ferror(f.get())) return failure(errno != 0 ? errno : EIO);
    return bytes;
}

} // namespace

std::string Decrypt::rulesKey(std::string_view secret) {
    return md5(secret);
}

std::string_view Decrypt::rulesSecret() {
    return TARNWICK_RULES_SECRET;
}

Expected<std::vector<std::uint8_t>, GzipError> Decrypt::unpack(std::vector<std::uint8_t> fileBytes,
                                                               std::string_view secret, std::size_t maxSize) {
    std::string key = rulesKey(secret);
    // RC4 is symmetric, so the same call enciphers and deciphers. The key state is made afresh for
    // each file because the keystream must start at its beginning. A wrong key raises no error
    // here; it shows only when decompression fails.
    RC4Stream::cipherInPlace(RC4Stream::keyInit(bytesOf(key)), fileBytes);
    return gunzipped(fileBytes, maxSize);
}

std::optional<std::vector<std::uint8_t>> Decrypt::readRulesFile(const std::filesystem::path& file) {
    return readRulesFile(file, rulesSecret());
}

std::optional<std::vector<std::uint8_t>> Decrypt::readRulesFile(const std::filesystem::path& file,
                                                                std::string_view secret, std::size_t maxSize) {
    auto bytes = readWholeFile(file);
    if (!bytes) {
        oslog::defaultLog().error("Agent: Error reading file: %s", bytes.error());
        return std::nullopt;
    }
    auto plain = unpack(std::move(*bytes), secret, maxSize);
    if (!plain) {
        // Deciphered with another secret than the one the file was sealed with, the bytes are noise to the
        // decompressor: say which file, and that the secret is the likely cause.
        if (plain.error().kind == GzipError::Kind::data) {
            oslog::defaultLog().error("Agent: Error reading file: The rules file \"%s\" cannot be unpacked (%s): "
                                      "the rules secret may be wrong, or the file is damaged",
                                      file.string(), plain.error().localizedDescription());
        } else {
            oslog::defaultLog().error("Agent: Error reading file: The rules file \"%s\" cannot be unpacked: %s",
                                      file.string(), plain.error().localizedDescription());
        }
        return std::nullopt;
    }
    // The value changes from an Expected to an optional; without the move the whole buffer would
    // be copied.
    return std::move(*plain);
}

} // namespace tw
