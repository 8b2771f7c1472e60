// Any bytes as the update feed: the reader must refuse them cleanly or give only items that carry a version, and
// the version order must hold both ways round for whatever versions a feed names.

#include "platform/updater/Appcast.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

int sign(int n) {
    return (n > 0) - (n < 0);
}

void checkOrder(std::string_view a, std::string_view b) {
    using tw::platform::compareVersions;
    if (compareVersions(a, a) != 0 || compareVersions(b, b) != 0) __builtin_trap();
    if (sign(compareVersions(a, b)) != -sign(compareVersions(b, a))) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    auto items = tw::platform::parseAppcast(document);
    if (!items) {
        if (items.error().description.empty()) __builtin_trap();
    } else {
        for (std::size_t i = 0; i < items->size(); ++i) {
            const auto& item = (*items)[i];
            if (item.version.empty() || item.displayVersion().empty()) __builtin_trap();
            checkOrder(item.version, (*items)[(i + 1) % items->size()].version);
            checkOrder(item.version, item.shortVersion);
        }
    }
    // The version order on its own, over the two halves of the input.
    checkOrder(document.substr(0, size / 2), document.substr(size / 2));
    return 0;
}
