// Any bytes as a "Last-Modified" value: the reader either refuses them or gives a finite time that reads back
// the same once written in the servers' own form.

#include "shared/ServerDate.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto seconds = tw::parseServerDate(text);
    if (!seconds) return 0;
    if (!std::isfinite(*seconds) || *seconds != std::floor(*seconds)) __builtin_trap();
    std::time_t t = static_cast<std::time_t>(*seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 1000 || tm.tm_year + 1900 > 9999) return 0;
    char buffer[64];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    auto again = tw::parseServerDate(std::string_view(buffer, n));
    if (!again || *again != *seconds) __builtin_trap();
    return 0;
}
