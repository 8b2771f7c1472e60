// Any bytes handed to the record decoders: decoding must fail cleanly or give records that survive a round
// trip, and the flat-record scanner must never take a text that the full parser reads otherwise.

#include "shared/CloudSettings.h"
#include "shared/EventLog.h"
#include "shared/GeoClass.h"
#include "shared/JsonCoding.h"
#include "shared/RuleSource.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

template <typename T> void checkList(std::string_view text) {
    auto decoded = tw::decodeList<T>(text);
    auto parsed = tw::json::parse(text);
    auto tree = parsed ? tw::fromJsonValue<std::vector<T>>(*parsed)
                       : tw::Expected<std::vector<T>, tw::DecodingError>(tw::unexpected(parsed.error()));
    if (bool(decoded) != bool(tree)) __builtin_trap();
    if (!decoded) {
        if (!(decoded.error() == tree.error())) __builtin_trap();
        return;
    }
    if (tw::toJsonValue(*decoded) != tw::toJsonValue(*tree)) __builtin_trap();
    auto again = tw::decodeList<T>(tw::encodeList(*decoded));
    if (!again || tw::toJsonValue(*again) != tw::toJsonValue(*decoded)) __builtin_trap();
}

template <typename T> void checkRecord(std::string_view text) {
    auto decoded = T::decode(text);
    if (!decoded) {
        (void)decoded.error().description();
        return;
    }
    auto again = T::decode(decoded->encode());
    if (!again || again->toJson() != decoded->toJson()) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkList<tw::EventLog>(text);
    checkList<tw::GeoClass>(text);
    checkRecord<tw::MacSetting>(text);
    checkRecord<tw::GlobalSetting>(text);
    (void)tw::decodeJson<tw::RuleSource>(text);
    return 0;
}
