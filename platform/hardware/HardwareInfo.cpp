/*
 * Answers questions about the machine by reading small system files below a configurable root, and
 * by asking the kernel for what those files do not give. A typical query goes through path and
 * readText, then through a parser or filter that turns malformed, blank or placeholder content
 * into an empty optional. The constructor settles once whether the root is the real "/"; permanent
 * MAC lookup, PCI naming and the host name depend on that flag. The options and the flag are the
 * only members and the queries are const, so no query has to come before another.
 */
#include "platform/hardware/HardwareInfo.h"

#include "platform/hardware/PciDisplay.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <tuple>
#include <vector>

namespace tw::platform {

namespace fs = std::filesystem;

namespace {

// Bounds readText at 128 reads of 512 bytes. A longer file is cut there, not refused, so a parser
// may meet an incomplete last line.
constexpr std::size_t kMaxSmallFile = 64 * 1024;

// NUL counts as blank, which removes the terminator of a device-tree string. The result is a view
// into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0' || c == '\v'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of UTF-8 text are where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole trimmed text must be one decimal number: "2\n" gives 2, while "2x", an empty text or a
// value too large for long long gives nothing.
std::optional<long long> parseInteger(std::string_view s) {
    s = trim(s);
    long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

/// A usable text: trimmed, non-empty and printable (firmware strings are sometimes garbage).
std::optional<std::string> usableText(std::optional<std::string> raw) {
    if (!raw) return std::nullopt;
    std::string_view t = trim(*raw);
    // Device-tree strings end with a NUL; anything after an inner NUL is not part of the text.
    if (auto nul = t.find('\0'); nul != std::string_view::npos) t = trim(t.substr(0, nul));
    if (t.empty()) return std::nullopt;
    // One control character, even an inner tab or newline, rejects the whole text. Bytes from 0x80
    // up pass, so UTF-8 names survive.
    for (char c : t) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    return std::string(t);
}

/// KEY=VALUE lines of os-release and machine-info, with shell-style quoting.
std::optional<std::string> shellVariable(const std::string& text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line = trim(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        // The key is compared whole, so a search for NAME does not stop at a PRETTY_NAME line.
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
        std::string_view raw = trim(line.substr(eq + 1));
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            char quote = raw.front();
            // The value ends at the matching quote and the rest of the line is ignored; without a
            // closing quote it runs to the end of the line.
            for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                // Within double quotes a backslash is dropped and the next character taken as it
                // is, so "a\"b" yields a"b and the escaped quote does not end the value. Single
                // quotes keep backslashes.
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value.push_back(raw[i]);
            }
        } else {
            value = std::string(raw);
        }
        // The first line with the key decides; later duplicates are not looked at.
        return value;
    }
    return std::nullopt;
}

} // namespace

HardwareInfo::HardwareInfo() : HardwareInfo(Options{}) {}

HardwareInfo::HardwareInfo(Options options) : m_options(std::move(options)) {
    if (m_options.root.empty()) m_options.root = "/";
    std::error_code ec;
    // Resolving the path first lets spellings such as "/." or a symbolic link to "/" count as the
    // running machine. If that fails, the root is compared as written.
    fs::path canonical = fs::weakly_canonical(m_options.root, ec);
    m_live = !ec ? canonical == fs::path("/") : m_options.root == fs::path("/");
}

// Built on first use, which C++ makes safe between threads; the shared object is const and never
// changes afterwards.
const HardwareInfo& HardwareInfo::system() {
    static const HardwareInfo info;
    return info;
}

fs::path HardwareInfo::path(std::string_view absolute) const {
    // Appending an absolute path with "/" would replace the root, so the leading slash goes first:
    // root "/fix" and "/etc/machine-id" give "/fix/etc/machine-id".
    return m_options.root / fs::path(absolute).relative_path();
}

std::optional<std::string> HardwareInfo::readText(std::string_view absolute) const {
    std::ifstream in(path(absolute), std::ios::binary);
    if (!in) return std::nullopt;
    // Kernel files are mostly a line long: read in small pieces rather than reserve for the largest.
    std::string text;
    char chunk[512];
    while (text.size() < kMaxSmallFile) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // The last, short read also sets the fail state, so its bytes are appended before the
        // stream is tested.
        if (!in) break;
    }
    // Reaching the end of the file is normal; a real read error discards even the part already
    // read.
    if (in.bad()) return std::nullopt;
    return text;
}

bool HardwareInfo::isPlaceholderSerial(std::string_view serial) {
    // Entries must be in lower case, because the text is lowered before the lookup. Vendor and
    // product names are checked against this list too.
    static const std::set<std::string> placeholders = {
        "to be filled by o.e.m.",
        "to be filled by o.e.m",
        "default string",
        "system serial number",
        "chassis serial number",
        "serial number",
        "system product name",
        "not specified",
        "not applicable",
        "not available",
        "none",
        "n/a",
        "na",
        "oem",
        "o.e.m.",
        "0123456789",
        "invalid",
    };
    std::string_view t = trim(serial);
    if (t.empty()) return true;
    // Zeros of any length count as a placeholder, such as "0" or "00000000".
    if (std::all_of(t.begin(), t.end(), [](char c) { return c == '0'; })) return true;
    return placeholders.count(lower(t)) > 0;
}

std::optional<MacAddress> HardwareInfo::parseMacAddress(std::string_view text) {
    text = trim(text);
    // Exactly "xx:xx:xx:xx:xx:xx": a shorter or longer address is not an Ethernet address.
    if (text.size() != 17) return std::nullopt;
    // The first separator fixes the style for the whole address, so a mix of ":" and "-" is
    // refused.
    char separator = text[2];
    if (separator != ':' && separator != '-') return std::nullopt;
    MacAddress mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        // Each octet takes three characters with its separator: octet 5 has its digits at 15 and
        // 16 and its separator at 14, which stays within the 17 characters checked above.
        std::size_t at = i * 3;
        if (i > 0 && text[at - 1] != separator) return std::nullopt;
        int hi = hexValue(text[at]), lo = hexValue(text[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return mac;
}

std::optional<OperatingSystemVersion> HardwareInfo::parseVersion(std::string_view text) {
    text = trim(text);
    OperatingSystemVersion v;
    int* parts[] = {&v.majorVersion, &v.minorVersion, &v.patchVersion};
    std::size_t index = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    // Reads up to three numbers joined by dots and stops at the first thing that does not fit.
    // "22.04" gives 22, 4, 0, and "12.x" gives 12, 0, 0; only a text without a leading number
    // gives nothing.
    while (index < 3 && p < end) {
        int value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || value < 0) break;
        *parts[index++] = value;
        p = next;
        if (p < end && *p == '.') {
            ++p;
        } else {
            break;
        }
    }
    if (index == 0) return std::nullopt;
    return v;
}

std::optional<std::string> HardwareInfo::platformSerial() const {
    // A placeholder in the DMI file does not end the search; the device tree is still tried.
    for (const char* file : {"/sys/class/dmi/id/product_serial", "/proc/device-tree/serial-number"}) {
        auto serial = usableText(readText(file));
        if (serial && !isPlaceholderSerial(*serial)) return serial;
    }
    return std::nullopt;
}

std::optional<MacAddress> HardwareInfo::permanentAddress(const std::string& interfaceName) const {
    // A fixture's interface name must not be looked up in the running kernel. The length check
    // leaves room for the terminating NUL in the fixed-size ifr_name that is filled below.
    if (!m_live || interfaceName.size() >= IFNAMSIZ) return std::nullopt;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // The request is the header followed by room for the address.
    constexpr std::uint32_t room = 32;
    alignas(ethtool_perm_addr) std::uint8_t request[sizeof(ethtool_perm_addr) + room] = {};
    ethtool_perm_addr header{};
    header.cmd = ETHTOOL_GPERMADDR;
    // Tells the kernel how many address bytes fit behind the header; on return the field holds the
    // actual length.
    header.size = room;
    std::memcpy(request, &header, sizeof header);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, interfaceName.c_str(), interfaceName.size() + 1);
    ifr.ifr_data = reinterpret_cast<char*>(request);
    int rc = ::ioctl(fd, SIOCETHTOOL, &ifr);
    ::close(fd);
    // The kernel has overwritten the request, so the header is copied back before its size is
    // examined.
    std::memcpy(&header, request, sizeof header);
    // Only a complete six-octet address counts; drivers without one answer with zeros.
    if (rc != 0 || header.size != 6) return std::nullopt;
    MacAddress mac{};
    std::memcpy(mac.data(), request + sizeof header, 6);
    return mac;
}

std::optional<MacAddress> HardwareInfo::primaryEthernetAddress() const {
    struct Candidate {
        long long index;
        std::string name;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    fs::path net = path("/sys/class/net");
    for (fs::directory_iterator it(net, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto type = readText("/sys/class/net/" + name + "/type");
        // An unparsable type is an empty optional, which compares unequal to the constant and so
        // skips the interface as well.
        if (!type || parseInteger(*type) != ARPHRD_ETHER) continue;
        // Backed by a device: virtual interfaces (bridges, veth, tunnels) have no "device" link.
        std::error_code linkEc;
        // The link itself is tested, not its target, so a fixture may contain a "device" link that
        // leads nowhere.
        if (!fs::exists(fs::symlink_status(it->path() / "device", linkEc))) continue;
        auto index = readText("/sys/class/net/" + name + "/ifindex");
        auto value = index ? parseInteger(*index) : std::nullopt;
        // An interface without a readable index sorts last instead of being dropped; equal indexes
        // are ordered by name, so the result does not depend on directory order.
        candidates.push_back({value.value_or(LLONG_MAX), name});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.index, a.name) < std::tie(b.index, b.name);
    });
    auto nonZero = [](const MacAddress& mac) {
        return std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; });
    };
    for (const auto& c : candidates) {
        // An all-zero permanent address falls through to the current one, and if that is unusable
        // too, the next candidate gets its turn.
        if (auto perm = permanentAddress(c.name); perm && nonZero(*perm)) return perm;
        auto text = readText("/sys/class/net/" + c.name + "/address");
        if (!text) continue;
        if (auto mac = parseMacAddress(*text); mac && nonZero(*mac)) return mac;
    }
    return std::nullopt;
}

std::optional<std::string> HardwareInfo::machineId() const {
    auto text = readText("/etc/machine-id");
    if (!text) return std::nullopt;
    std::string_view id = trim(*text);
    if (id.size() != 32) return std::nullopt;
    bool nonZero = false;
    for (char c : id) {
        // Upper-case digits are refused, not converted.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        nonZero = nonZero || c != '0';
    }
    if (!nonZero) return std::nullopt;
    return std::string(id);
}

std::optional<std::string> HardwareInfo::productDescription() const {
    return usableText(readText("/proc/device-tree/model"));
}

std::optional<std::string> HardwareInfo::systemVendor() const {
    auto vendor = usableText(readText("/sys/class/dmi/id/sys_vendor"));
    if (vendor && !isPlaceholderSerial(*vendor)) return vendor;
    return std::nullopt;
}

std::optional<std::string> HardwareInfo::modelIdentifier() const {
    auto product = usableText(readText("/sys/class/dmi/id/product_name"));
    if (product && !isPlaceholderSerial(*product)) return product;
    // Reached when the DMI name is missing, unusable or a placeholder. The device tree's text is
    // not checked against the placeholder list.
    return productDescription();
}

std::optional<std::string> HardwareInfo::cpuBrand() const {
    std::ifstream in(path("/proc/cpuinfo"));
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (lower(trim(std::string_view(line).substr(0, colon))) != "model name") continue;
        // The first "model name" line decides, even when its value turns out unusable; entries of
        // later processors are not read.
        return usableText(std::string(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::optional<int> HardwareInfo::physicalCoreCount() const {
    std::set<std::tuple<long long, long long, long long>> cores;
    std::error_code ec;
    for (fs::directory_iterator it(path("/sys/devices/system/cpu"), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Accepts cpu0 or cpu12 but not cpufreq or cpuidle. The length check matters because
        // all_of is true for an empty range, which would let a bare "cpu" through.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || !std::all_of(name.begin() + 3, name.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            continue;
        std::string topology = "/sys/devices/system/cpu/" + name + "/topology/";
        auto core = readText(topology + "core_id");
        auto package = readText(topology + "physical_package_id");
        if (!core || !package) continue; // offline processors have no topology
        auto die = readText(topology + "die_id");
        auto c = parseInteger(*core), p = parseInteger(*package);
        if (!c || !p) continue;
        // Hardware threads of one core share this key, so eight processors with two threads per
        // core leave four entries. The die, 0 when not given, keeps apart equal core numbers on
        // different dies of a package.
        cores.insert({*p, die ? parseInteger(*die).value_or(0) : 0, *c});
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
}

std::optional<std::string> HardwareInfo::gpuName() const {
    PciLookup lookup;
    lookup.sysBusPci = path("/sys/bus/pci");
    if (!m_live) {
        // A fixture brings its own name database (or none: names are then numeric).
        lookup.idsFile = path("/usr/share/misc/pci.ids");
        lookup.useHardwareDatabase = false;
    }
    return usableText(firstDisplayDeviceName(lookup));
}

std::string HardwareInfo::machineArchitecture() const {
    if (m_options.machine) return *m_options.machine;
    utsname name{};
    if (::uname(&name) != 0) return "";
    // strnlen keeps the read within the field.
    return std::string(trim(std::string_view(name.machine, strnlen(name.machine, sizeof name.machine))));
}

std::uint64_t HardwareInfo::physicalMemory() const {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    // Both factors are widened before multiplying: 1048576 pages of 4096 bytes are 4294967296, too
    // much for a 32-bit long. The figure comes from the running system, whatever the root is.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

int HardwareInfo::processorCount() const {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

OperatingSystemRelease HardwareInfo::operatingSystemRelease() const {
    OperatingSystemRelease release;
    auto text = readText("/etc/os-release");
    // The second file is read only when the first is unreadable, not when it merely lacks a
    // variable.
    if (!text) text = readText("/usr/lib/os-release");
    std::string content = text.value_or("");
    release.name = shellVariable(content, "NAME").value_or("Linux");
    // Needs release.name to be set already, as the version triple below needs versionId.
    release.prettyName = shellVariable(content, "PRETTY_NAME").value_or(release.name);
    release.versionId = shellVariable(content, "VERSION_ID").value_or("");
    release.version = parseVersion(release.versionId).value_or(OperatingSystemVersion{});
    return release;
}

std::optional<std::string> HardwareInfo::sysctlString(std::string_view name) const {
    if (name == "hw.model") return modelIdentifier();
    if (name == "machdep.cpu.brand_string") return cpuBrand();
    if (name == "hw.physicalcpu") {
        if (auto cores = physicalCoreCount()) return std::to_string(*cores);
        return std::nullopt;
    }
    if (name == "hw.logicalcpu" || name == "hw.ncpu") return std::to_string(processorCount());
    if (name == "hw.memsize") return std::to_string(physicalMemory());
    if (name == "hw.machine") {
        std::string machine = machineArchitecture();
        if (machine.empty()) return std::nullopt;
        return machine;
    }
    return std::nullopt;
}

std::string HardwareInfo::hostName() const {
    if (auto info = readText("/etc/machine-info")) {
        // Comes before the live check, so a pretty name wins on the running machine and in a
        // fixture alike.
        if (auto pretty = usableText(shellVariable(*info, "PRETTY_HOSTNAME"))) return *pretty;
    }
    if (m_live) {
        // One byte is withheld from gethostname, so the zeroed buffer stays terminated even if the
        // name is cut.
        char buffer[256] = {};
        if (::gethostname(buffer, sizeof buffer - 1) == 0) return std::string(trim(buffer));
        return "";
    }
    // A fixture must not report the running machine's name, so its own file is used, and only the
    // first line of it.
    auto name = readText("/etc/hostname");
    if (!name) return "";
    std::string_view first = *name;
    first = first.substr(0, first.find('\n'));
    return std::string(trim(first));
}

} // namespace tw::platform
