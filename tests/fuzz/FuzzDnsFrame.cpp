// libFuzzer target: a captured frame through the frame parser and both DNS parsers. The input is the raw
// frame; a query parsed from it becomes the pending query that the same bytes are then answered against,
// so both the response walk and the question-name check are reached.

#include "com_tarnwick_macos_agent_filter/filter/DNSParsingHelpers.h"
#include "com_tarnwick_macos_agent_filter/filter/PacketParsingHelper.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> frame(data, size);
    auto info = tw::PacketParsingHelper::parseFrame(frame);
    std::size_t start = info ? info->transportOffset + 8 : 42;

    auto pending = std::make_shared<tw::PendingQueries>();
    if (auto query = tw::DNSParsingHelpers::parseQuery(frame, start)) (*pending)[query->first] = query->second;
    // Also answer against the name the response itself asks, so the record walk runs for most inputs.
    if (size > start + 2) {
        std::size_t pos = start + tw::DNSParsingHelpers::kHeaderLength;
        if (auto name = tw::DNSParsingHelpers::readName(frame, pos, start)) {
            (*pending)[tw::DNSParsingHelpers::hexStrings(frame.subspan(start, 2))[0] +
                       tw::DNSParsingHelpers::hexStrings(frame.subspan(start, 2))[1]] = *name;
        }
    }
    tw::DNSParsingHelpers::parseResponse(frame, start, pending);
    std::size_t pos = start;
    tw::DNSParsingHelpers::skipName(pos, size, frame);
    return 0;
}
