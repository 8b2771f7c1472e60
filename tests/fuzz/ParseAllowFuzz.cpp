// Any bytes as an allow rules document: the parser must stop cleanly and every address be trimmed.

#include "shared/ParseAllow.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::ParseAllow root;
    tw::XMLParser parser(std::span<const std::uint8_t>(data, size));
    parser.setDelegate(&root);
    (void)parser.parse();
    for (const auto& ip : root.ips) {
        if (tw::trimmingWhitespaceAndNewlines(ip).size() != ip.size()) __builtin_trap();
    }
    return 0;
}
