// tw-mapdata --land <pn2> --lakes <pn2> --borders <pn2> --out <world.bin>
//
// Builds the map's world data from the Natural Earth layers at build time. A file that does not read strictly
// fails the build with its name and the offset of the fault.

#include "base/ReplaceFile.h"
#include "tools/mapdata/Pn2Reader.h"
#include "tools/mapdata/WorldBuilder.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool readFile(const std::string& path, std::vector<std::byte>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.resize(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return !in.bad();
}

bool load(const std::string& path, tw::mapdata::Pn2File& out) {
    std::vector<std::byte> bytes;
    if (!readFile(path, bytes)) {
        std::fprintf(stderr, "tw-mapdata: %s: cannot be read\n", path.c_str());
        return false;
    }
    auto file = tw::mapdata::readPn2(bytes);
    if (!file) {
        std::fprintf(stderr, "tw-mapdata: %s: offset %zu: %s\n", path.c_str(), file.error().offset,
                     file.error().message.c_str());
        return false;
    }
    out = std::move(*file);
    return true;
}

constexpr const char* kUsage = "usage: tw-mapdata --land <pn2> --lakes <pn2> --borders <pn2> --out <world.bin>\n";

// A command line it cannot follow: the mistake first, then how it is used.
int refuse(const std::string& message) {
    std::fprintf(stderr, "tw-mapdata: %s\n%s", message.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string land, lakes, borders, out;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string* value = option == "--land"      ? &land
                             : option == "--lakes"   ? &lakes
                             : option == "--borders" ? &borders
                             : option == "--out"     ? &out
                                                     : nullptr;
        if (!value) return refuse((option.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + option);
        if (i + 1 >= argc) return refuse(option + " needs a file");
        *value = argv[++i];
    }
    if (land.empty() || lakes.empty() || borders.empty() || out.empty()) {
        return refuse("wants --land, --lakes, --borders and --out");
    }
    tw::mapdata::Layers layers;
    if (!load(land, layers.land) || !load(lakes, layers.lakes) || !load(borders, layers.borders)) return 1;

    tw::map::WorldData world;
    if (!tw::mapdata::buildWorld(layers, world)) {
        std::fprintf(stderr, "tw-mapdata: the land could not be triangulated\n");
        return 1;
    }
    const auto bytes = world.serialize();
    // Written beside, flushed and renamed, so that a failed run leaves no half file for the next build to take.
    const auto written =
        tw::replaceFile(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written.ok()) {
        std::fprintf(stderr, "tw-mapdata: %s: cannot be written: %s\n", out.c_str(), written.error.c_str());
        return 1;
    }
    using tw::map::LayerKind;
    std::printf("tw-mapdata: %zu land triangles (%zu simplified), %zu border segments, %zu bytes\n",
                world.layer(LayerKind::Land).indices.size() / 3,
                world.layer(LayerKind::LandSimplified).indices.size() / 3,
                world.layer(LayerKind::Borders).indices.size() / 2, bytes.size());
    return 0;
}
