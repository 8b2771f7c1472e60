// Any bytes as a blocks rules document: the parser must stop cleanly and every address be trimmed.

#include "shared/ParseBlocks.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::ParseBlocks root;
    tw::XMLParser parser(std::span<const std::uint8_t>(data, size));
    parser.setDelegate(&root);
    (void)parser.parse();
    for (const auto& group : root.groups) {
        for (const auto& ip : group->ips) {
            if (tw::trimmingWhitespaceAndNewlines(ip).size() != ip.size()) __builtin_trap();
        }
    }
    return 0;
}
