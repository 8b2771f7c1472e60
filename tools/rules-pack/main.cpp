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
    std::string error;
    auto bytes = readFile(input, error);
    if (!bytes) return fail(error);
    // The daemon's own reader, without its log line: here the reason is this tool's message.
    auto plain = tw::Decrypt::unpack(std::move(*bytes), secret);
    if (!plain) {
        return fail("cannot unpack " + input + " (wrong secret, or not a rules file): " + plain.error().message);
    }
    if (!writeFile(output, *plain, error)) return fail(error);
    return 0;
}

// A command line it cannot follow: what is wrong first, then how it is used.
int refuse(const std::string& message) {
    std::cerr << "rules-pack: " << message << "\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool unpacking = false;
    std::string secret(tw::Decrypt::rulesSecret());
    int level = tw::CompressionLevel::defaultCompression.rawValue;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--unpack") {
            unpacking = true;
        } else if (arg == "--secret" || arg == "--level") {
            if (i + 1 >= argc) return refuse(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--secret") {
                if (countCharacters(value) != 8) return refuse("--secret: the secret must have 8 characters");
                secret = value;
            } else {
                char* end = nullptr;
                errno = 0;
                long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || errno || n < -1 || n > 9)
                    return refuse("--level " + value + ": --level takes -1 to 9");
                level = static_cast<int>(n);
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            return refuse("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) return refuse("wants an input file and an output file");

    return unpacking ? unpack(files[0], files[1], secret) : pack(files[0], files[1], secret, level);
}
