// Any bytes as a filters rules document: the parser must stop cleanly, and every option must still
// belong to the group that holds it.

#include "shared/ParseFilters.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::ParseFilters root;
    tw::XMLParser parser(std::span<const std::uint8_t>(data, size));
    parser.setDelegate(&root);
    (void)parser.parse();
    for (const auto& group : root.groups) {
        if (group->parent != &root) __builtin_trap();
        for (const auto& option : group->options) {
            if (option->myParent != group.get()) __builtin_trap();
        }
    }
    return 0;
}
