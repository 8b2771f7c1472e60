// The rules-file path of the daemon (read, decipher, gunzip, parse) on filters files of 10^4, 10^5 and
// 10^6 hosts, against plain zlib inflate of the same gzip bytes in the same run (into a warm buffer, and
// into a fresh one). After the benchmarks a table gives the ratios and the peak memory of the whole path
// against the XML size.
//
//   build/release/bench/rules/rules_bench [--benchmark_repetitions=5] [--benchmark_filter=...]

#include "com_tarnwick_macos_agent_filter/services/Decrypt.h"
#include "com_tarnwick_macos_agent_filter/services/RC4Stream.h"
#include "shared/Gzip.h"
#include "shared/ParseFilters.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr const char* kSecret = "benchkey";
const char* const kGroups[] = {"advertising", "profiling", "malware", "cryptomining",
                               "facebook",    "newsfake",  "botnet",  "tiktok"};
const char* const kDomains[] = {"example.com", "example.net", "test"};

struct RulesFile {
    std::filesystem::path path;
    std::size_t xmlSize = 0;
    std::vector<std::uint8_t> gzip; // the deciphered content, for the inflate baseline
};

// A filters document of `hosts` host patterns: groups of options of up to 1000 hosts each.
std::string filtersXml(std::size_t hosts) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<filters>\n";
    std::size_t made = 0;
    for (std::size_t g = 0; made < hosts; ++g) {
        xml += "  <group id=\"" + std::string(kGroups[g % 8]) + "\">\n    <title>Group " + std::to_string(g) +
               "</title>\n    <description>Hosts of one kind</description>\n";
        for (int o = 0; o < 10 && made < hosts; ++o) {
            bool wildcard = o == 9;
            xml += "    <option id=\"o" + std::to_string(g) + "-" + std::to_string(o) +
                   "\" default=\"true\" wildcard=\"" + (wildcard ? "true" : "false") + "\">\n";
            for (int h = 0; h < 1000 && made < hosts; ++h, ++made) {
                std::size_t k = made * 2654435761u % 1000003;
                std::string name = (made % 17 == 0 ? "."
                                    : wildcard     ? "*."
                                                   : "") +
                                   std::string("h") + std::to_string(k) + ".t" + std::to_string(k % 251) + "." +
                                   kDomains[k % 3];
                xml += "      <host name=\"" + name + "\"/>\n";
            }
            xml += "    </option>\n";
        }
        xml += "  </group>\n";
    }
    xml += "</filters>\n";
    return xml;
}

std::filesystem::path benchDir() {
    static std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tw-rules-bench-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    return dir;
}

const RulesFile& rulesFile(std::size_t hosts) {
    static std::map<std::size_t, RulesFile> files;
    auto it = files.find(hosts);
    if (it != files.end()) return it->second;
    std::string xml = filtersXml(hosts);
    RulesFile file;
    file.path = benchDir() / ("filters-" + std::to_string(hosts) + ".amc");
    file.xmlSize = xml.size();
    file.gzip = *tw::gzipped(tw::bytesOf(xml));
    std::string key = tw::Decrypt::rulesKey(kSecret);
    auto sealed = tw::RC4Stream::cipherArray(tw::RC4Stream::keyInit(tw::bytesOf(key)), file.gzip);
    std::ofstream(file.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    return files.emplace(hosts, std::move(file)).first->second;
}

std::size_t countHosts(const tw::ParseFilters& root) {
    std::size_t n = 0;
    for (const auto& g : root.groups)
        for (const auto& o : g->options)
            n += o->hostname.size();
    return n;
}

// The daemon's whole path for one file; returns the number of hosts parsed.
std::size_t wholePath(const RulesFile& file, std::unique_ptr<tw::ParseFilters>& root) {
    auto plain = tw::Decrypt::readRulesFile(file.path, kSecret);
    if (!plain) return 0;
    root = std::make_unique<tw::ParseFilters>();
    tw::XMLParser parser(*plain);
    parser.setDelegate(root.get());
    if (!parser.parse()) return 0;
    return countHosts(*root);
}

void setBytes(benchmark::State& state, const RulesFile& file) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.xmlSize));
    state.counters["xml_MiB"] = static_cast<double>(file.xmlSize) / (1 << 20);
    state.counters["gzip_MiB"] = static_cast<double>(file.gzip.size()) / (1 << 20);
}

void BM_WholePath(benchmark::State& state) {
    const RulesFile& file = rulesFile(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<tw::ParseFilters> root;
        std::size_t hosts = wholePath(file, root);
        if (hosts != static_cast<std::size_t>(state.range(0))) state.SkipWithError("wrong host count");
        benchmark::DoNotOptimize(root);
    }
    setBytes(state, file);
}

// Plain zlib: inflate the same gzip bytes into a buffer of the right size, with nothing else around.
void BM_InflateOnly(benchmark::State& state) {
    const RulesFile& file = rulesFile(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> out(file.xmlSize);
    for (auto _ : state) {
        z_stream zs{};
        inflateInit2(&zs, 15 + 32);
        zs.next_in = const_cast<Bytef*>(file.gzip.data());
        zs.avail_in = static_cast<uInt>(file.gzip.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        int rc = inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, file);
}

// The same into a new buffer each time, as any caller that keeps the result has to: on machines where
// first touches of fresh memory are dear this shows how much of the path is the memory itself.
void BM_InflateFresh(benchmark::State& state) {
    const RulesFile& file = rulesFile(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[file.xmlSize]);
        z_stream zs{};
        inflateInit2(&zs, 15 + 32);
        zs.next_in = const_cast<Bytef*>(file.gzip.data());
        zs.avail_in = static_cast<uInt>(file.gzip.size());
        zs.next_out = out.get();
        zs.avail_out = static_cast<uInt>(file.xmlSize);
        int rc = inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.get());
    }
    setBytes(state, file);
}

// The stages one by one, to see where the time of the whole path goes.
void BM_StageDecipher(benchmark::State& state) {
    const RulesFile& file = rulesFile(static_cast<std::size_t>(state.range(0)));
    auto rc4 = tw::RC4Stream::keyInit(tw::bytesOf(tw::Decrypt::rulesKey(kSecret)));
    std::vector<std::uint8_t> bytes = file.gzip;
    for (auto _ : state) {
        tw::RC4Stream::cipherInPlace(rc4, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    setBytes(state, file);
}

void BM_StageGunzip(benchmark::State& state) {
    const RulesFile& file = rulesFile(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = tw::gunzipped(file.gzip);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state, file);
}

void BM_StageParse(benchmark::State& state) {
    const RulesFile& file = rulesFile(static_cast<std::size_t>(state.range(0)));
    auto xml = *tw::gunzipped(file.gzip);
    for (auto _ : state) {
        tw::ParseFilters root;
        tw::XMLParser parser(xml);
        parser.setDelegate(&root);
        parser.parse();
        benchmark::DoNotOptimize(root.groups.data());
    }
    setBytes(state, file);
}

// expat alone over the same XML, with no handlers: the floor under any parse built on it.
void BM_ExpatOnly(benchmark::State& state) {
    const RulesFile& file = rulesFile(static_cast<std::size_t>(state.range(0)));
    auto xml = *tw::gunzipped(file.gzip);
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate(nullptr);
        for (std::size_t off = 0; off < xml.size(); off += 64 * 1024) {
            std::size_t n = std::min<std::size_t>(64 * 1024, xml.size() - off);
            if (XML_Parse(p, reinterpret_cast<const char*>(xml.data() + off), static_cast<int>(n),
                          off + n == xml.size()) != XML_STATUS_OK)
                state.SkipWithError("not well-formed");
        }
        XML_ParserFree(p);
    }
    setBytes(state, file);
}

#define SIZES Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_WholePath)->SIZES;
BENCHMARK(BM_InflateOnly)->SIZES;
BENCHMARK(BM_InflateFresh)->SIZES;
BENCHMARK(BM_StageDecipher)->SIZES;
BENCHMARK(BM_StageGunzip)->SIZES;
BENCHMARK(BM_StageParse)->SIZES;
BENCHMARK(BM_ExpatOnly)->SIZES;

// Keeps the real time of each benchmark for the summary: the median when repetitions were asked for.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration) {
                m_last[name] = run.GetAdjustedRealTime();
            } else if (run.aggregate_name == "median") {
                m_median[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ms(const std::string& name) const {
        if (auto it = m_median.find(name); it != m_median.end()) return it->second;
        auto it = m_last.find(name);
        return it == m_last.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> m_last;
    std::map<std::string, double> m_median;
};

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// Peak resident memory that the whole path adds, measured in a child process: the kernel's high-water
// mark is reset first, and the parsed lists are still alive when it is read.
long peakKiB(const RulesFile& file) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        long base = statusKiB("VmRSS:");
        std::unique_ptr<tw::ParseFilters> root;
        wholePath(file, root);
        long peak = statusKiB("VmHWM:") - base;
        ssize_t ignored = ::write(fds[1], &peak, sizeof peak);
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    long peak = -1;
    if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return peak;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);

    std::printf("\n%-8s %8s %8s %9s %8s %7s %9s %7s %9s %8s\n", "hosts", "xml MiB", "gzip MiB", "whole ms", "zlib ms",
                "ratio", "fresh ms", "ratio", "peak MiB", "peak/xml");
    for (std::size_t hosts : {10000u, 100000u, 1000000u}) {
        std::string n = std::to_string(hosts);
        double whole = recorder.ms("BM_WholePath/" + n);
        double inflate = recorder.ms("BM_InflateOnly/" + n);
        double fresh = recorder.ms("BM_InflateFresh/" + n);
        if (whole == 0 || inflate == 0 || fresh == 0) continue;
        const RulesFile& file = rulesFile(hosts);
        double peak = static_cast<double>(peakKiB(file)) / 1024;
        double xml = static_cast<double>(file.xmlSize) / (1 << 20);
        std::printf("%-8zu %8.2f %8.2f %9.2f %8.2f %6.2fx %9.2f %6.2fx %9.1f %7.2fx\n", hosts, xml,
                    static_cast<double>(file.gzip.size()) / (1 << 20), whole, inflate, whole / inflate, fresh,
                    whole / fresh, peak, peak / xml);
    }
    benchmark::Shutdown();
    std::filesystem::remove_all(benchDir());
    return 0;
}
