// update-sign: the release side of the app's updates.
//
//   update-sign generate-keys <private key file>
//       Makes an Ed25519 key pair: writes the private key (PEM, readable by its owner only; an existing file is
//       never overwritten) and prints the public key, which the build takes as -DTARNWICK_UPDATE_KEY=<key>.
//   update-sign sign <private key file> <package.deb> --url <https://...> --version <build> [--short-version <v>]
//                    [--title <text>] [--notes <file>]
//       Signs the package and prints its feed item (<item> with the enclosure) to paste into appcast.xml.
//   update-sign verify <public key> <signature> <package.deb>
//       Checks a signature as the app does; exit status 0 when it holds.

#include "platform/updater/Appcast.h"
#include "platform/updater/UpdateSignature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

using namespace tw::platform;

namespace {

constexpr const char* kUsage =
    "usage: update-sign generate-keys <private key file>\n"
    "       update-sign sign <private key file> <package> --url <https://...> --version <build>\n"
    "                        [--short-version <version>] [--title <text>] [--notes <file>]\n"
    "       update-sign verify <public key> <signature> <package>\n";

// A command line it cannot follow: the mistake first, then how it is used.
int refuse(const std::string& message) {
    std::cerr << "update-sign: " << message << "\n" << kUsage;
    // Status 2 is for a wrong command line, against 1 for a command that was understood but
    // failed.
    return 2;
}

// Reads in binary mode, since a signature covers the exact bytes of the package. An empty file
// gives an empty string, not nullopt.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return bytes.str();
}

// Makes text fit for XML content and for attribute values in double quotes; a single quote passes
// unchanged, so sign must keep its attributes in double quotes. It goes over the input once, so
// the ampersands it adds are not escaped again: "R&D" becomes "R&amp;D".
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The pair is made before the file is created, so a failed generation leaves no file behind. The
// public key is printed last, once the private key is written and closed, so a key that appears on
// standard output has its private half on disk.
int generateKeys(const std::string& file) {
    auto keys = generateEd25519KeyPair();
    if (!keys) {
        std::cerr << "update-sign: " << keys.error().description << "\n";
        return 1;
    }
    // O_EXCL together with O_CREAT makes the open fail when the file exists, in one step with no
    // gap between check and creation. The mode 0600 applies from the moment of creation, so the
    // key is at no time readable by others.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "update-sign: cannot create " << file << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    const std::string& pem = keys->privateKeyPem;
    const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    // close stands first in the condition so that it runs even when the write fell short; it can
    // also report a write error that surfaced late.
    if (::close(fd) != 0 || !written) {
        std::cerr << "update-sign: cannot write " << file << "\n";
        return 1;
    }
    std::cout << keys->publicKey << "\n";
    return 0;
}

// Takes the whole command line, so argv[2] and argv[3] are the two files and the options begin at
// 4. Every check and every read comes before the first output, so standard output gets a complete
// item or nothing.
int sign(int argc, char** argv) {
    if (argc < 4) return refuse("sign wants a private key file and a package");
    const std::string keyFile = argv[2], package = argv[3];
    std::map<std::string, std::string> options;
    for (int i = 4; i < argc; ++i) {
        const std::string name = argv[i];
        if (name != "--url" && name != "--version" && name != "--short-version" && name != "--title" &&
            name != "--notes") {
            return refuse(name.rfind("-", 0) == 0 ? "unknown option " + name : "unexpected argument " + name);
        }
        if (i + 1 >= argc) return refuse(name + " needs a value");
        // Stored without the two dashes, so "--url" is looked up as "url". An option given twice
        // keeps its last value.
        options[name.substr(2)] = argv[++i];
    }
    if (!options.count("url")) return refuse("sign needs --url");
    if (!options.count("version")) return refuse("sign needs --version");
    if (options["url"].rfind("https://", 0) != 0) {
        return refuse("--url " + options["url"] + ": the app only downloads over https://");
    }
    auto key = readFile(keyFile);
    if (!key) {
        std::cerr << "update-sign: cannot read " << keyFile << "\n";
        return 1;
    }
    auto bytes = readFile(package);
    if (!bytes) {
        std::cerr << "update-sign: cannot read " << package << "\n";
        return 1;
    }
    // The signature and the length in the enclosure both come from this one buffer, so they
    // describe the same bytes even if the file changes meanwhile.
    auto signature = signEd25519(*key, *bytes);
    if (!signature) {
        std::cerr << "update-sign: " << signature.error().description << "\n";
        return 1;
    }
    // Stays empty without --notes, and the item then has an empty description.
    std::string notes;
    if (options.count("notes")) {
        auto text = readFile(options["notes"]);
        if (!text) {
            std::cerr << "update-sign: cannot read " << options["notes"] << "\n";
            return 1;
        }
        notes = *text;
    }
    // Each default builds on the one before: --version 120 alone gives the short version "120" and
    // the title "Tarnwick 120", while adding --short-version 1.4 gives the title "Tarnwick 1.4".
    const std::string shortVersion = options.count("short-version") ? options["short-version"] : options["version"];
    const std::string title = options.count("title") ? options["title"] : "Tarnwick " + shortVersion;
    std::cout << "<item>\n"
              << "  <title>" << escaped(title) << "</title>\n"
              << "  <description>" << escaped(notes) << "</description>\n"
              << "  <enclosure url=\"" << escaped(options["url"]) << "\" length=\"" << bytes->size()
              << "\" type=\"application/vnd.debian.binary-package\"\n"
              << "             tw:version=\"" << escaped(options["version"]) << "\" tw:shortVersionString=\""
              << escaped(shortVersion) << "\"\n"
              << "             tw:edSignature=\"" << signature->signature << "\"/>\n"
              << "</item>\n";
    // Goes to standard error, so that redirecting standard output captures the item alone.
    std::cerr << "Signed with the key " << signature->publicKey << "; the feed declares xmlns:tw=\""
              << kAppcastNamespace << "\".\n";
    return 0;
}

// Wants exactly five arguments, counting the program name and the command. A script can go by the
// status: 0 when the signature holds, 1 when the package cannot be read or the check fails, 2 for
// a wrong command line.
int verify(int argc, char** argv) {
    if (argc != 5) return refuse("verify wants a public key, a signature and a package");
    auto bytes = readFile(argv[4]);
    if (!bytes) {
        std::cerr << "update-sign: cannot read " << argv[4] << "\n";
        return 1;
    }
    auto verified = verifyEd25519(argv[2], argv[3], *bytes);
    if (!verified) {
        std::cerr << "update-sign: " << verified.error().description << "\n";
        return 1;
    }
    std::cout << "The signature holds.\n";
    return 0;
}

} // namespace

// Picks the command and returns its status. sign and verify get argc and argv unshifted, so their
// indexes count from the program name; generate-keys has a single argument, which is checked here.
int main(int argc, char** argv) {
    if (argc < 2) return refuse("wants a command: generate-keys, sign or verify");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "generate-keys") {
        if (argc != 3) return refuse("generate-keys wants one private key file");
        return generateKeys(argv[2]);
    }
    if (command == "sign") return sign(argc, argv);
    if (command == "verify") return verify(argc, argv);
    return refuse((command.rfind("-", 0) == 0 ? "unknown option " : "unknown command ") + command);
}
