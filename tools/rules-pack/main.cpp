// rules-pack: makes rules files from XML rules documents and reads them back.
//
//   rules-pack [--secret SECRET] [--level N] INPUT.xml OUTPUT.amc
//   rules-pack --unpack [--secret SECRET] INPUT.amc OUTPUT.xml
//
// Packing checks that the document is well-formed XML, compresses it as gzip and enciphers it with RC4
// under the key made from SECRET (the lower-case hex MD5 of the secret). Unpacking goes through the same
// reader as the filter daemon. Without --secret the secret this build was configured with is used.
// OUTPUT "-" is standard output. Nothing is written when packing or unpacking fails.

#include "com_tarnwick_macos_agent_filter/services/Decrypt.h"
#include "com_tarnwick_macos_agent_filter/services/RC4Stream.h"
#include "platform/oslog/OSLog.h"
#include "shared/Gzip.h"
#include "shared/XMLParser.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: rules-pack [--secret SECRET] [--level N] INPUT.xml OUTPUT.amc\n"
    "       rules-pack --unpack [--secret SECRET] INPUT.amc OUTPUT.xml\n"
    "\n"
    "Packs an XML rules document into a rules file (gzip, then RC4 with the key made from SECRET),\n"
    "or unpacks a rules file back into its XML. SECRET has 8 characters; without --secret the\n"
    "build's own secret is used. N is a zlib level from -1 (default) to 9. OUTPUT - is stdout.\n";

int fail(const std::string& message) {
    std::cerr << "rules-pack: " << message << "\n";
    return 1;
}

std::size_t countCharacters(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xc0) != 0x80;
    return n;
}

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

// Writes beside the target and renames, so that a failure never leaves a half-written file.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error) {
    if (path == "-") {
        std::cout.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::cout.flush();
        if (!std::cout) error = "cannot write to standard output";
        return static_cast<bool>(std::cout);
    }
    std::string temp = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            error = "cannot write " + temp + ": " + std::strerror(errno);
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

int pack(const std::string& input, const std::string& output, const std::string& secret, int level) {
    std::string error;
    auto xml = readFile(input, error);
    if (!xml) return fail(error);

    // A document that breaks half way would load only its first part in the filter: refuse it here.
    tw::XMLParser check(*xml);
    if (!check.parse()) {
        return fail(input + ":" + std::to_string(check.errorLine()) + ":" + std::to_string(check.errorColumn()) +
                    ": not well-formed XML: " + check.errorDescription());
    }

    auto zipped = tw::gzipped(*xml, tw::CompressionLevel(level));
    if (!zipped) return fail("cannot compress " + input + ": " + zipped.error().message);

    std::string key = tw::Decrypt::rulesKey(secret);
    tw::RC4Stream::cipherInPlace(tw::RC4Stream::keyInit(tw::bytesOf(key)), *zipped);
    if (!writeFile(output, *zipped, error)) return fail(error);
    return 0;
}

int unpack(const std::string& input, const std::string& output, const std::string& secret) {
    auto plain = tw::Decrypt::readRulesFile(input, secret);
    if (!plain) return fail("cannot unpack " + input + " (wrong secret, or not a rules file)");
    std::string error;
    if (!writeFile(output, *plain, error)) return fail(error);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The shared reader logs its failures; on the command line they belong on stderr.
    tw::oslog::forceStderr(true);

    bool unpacking = false;
    std::string secret(tw::Decrypt::rulesSecret());
    int level = tw::CompressionLevel::defaultCompression.rawValue;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--unpack") {
            unpacking = true;
        } else if (arg == "--secret" && i + 1 < argc) {
            secret = argv[++i];
        } else if (arg == "--level" && i + 1 < argc) {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || value < -1 || value > 9) return fail("--level takes -1 to 9");
            level = static_cast<int>(value);
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            std::cerr << kUsage;
            return fail("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) {
        std::cerr << kUsage;
        return 2;
    }
    if (countCharacters(secret) != 8) return fail("the secret must have 8 characters");

    return unpacking ? unpack(files[0], files[1], secret) : pack(files[0], files[1], secret, level);
}
