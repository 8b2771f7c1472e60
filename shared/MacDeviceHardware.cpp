/*
 * Turns raw hardware readings of a Mac into display text: model name, processor, clock with core
 * count, GPU, neural engine and memory size. Model-dependent answers start from the "hw.model"
 * identifier, which is matched exactly against constant tables; kModels is the main list, and the
 * smaller tables repeat its identifiers to add details or settle ambiguous ones. When a needed
 * reading is absent or the model is not listed, the text getters mostly answer "Unknown" instead
 * of failing. Readings are fetched through m_hardware on each call, and no derived text is kept
 * between calls.
 */
#include "shared/MacDeviceHardware.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <vector>

namespace tw {

namespace {

struct ModelRow {
    std::string_view identifier;
    std::string_view name;
};

// Mac model identifiers ("hw.model") and the names they are sold under, in a fixed order: a row's position
// is the model index. Where one identifier covers two models both names are joined by " / ".
constexpr ModelRow kModels[] = {
    {"Mac15,12", "MacBook Air (13-inch, M3, 2024)"},
    {"Mac15,13", "MacBook Air (15-inch, M3, 2024)"},
    {"Mac14,15", "MacBook Air (15-inch, M2, 2023)"},
    {"Mac14,2", "MacBook Air (M2, 2022)"},
    {"MacBookAir10,1", "MacBook Air (M1, 2020)"},
    {"MacBookAir9,1", "MacBook Air (Retina, 13-inch, 2020)"},
    {"MacBookAir8,2", "MacBook Air (Retina, 13-inch, 2019)"},
    {"MacBookAir8,1", "MacBook Air (Retina, 13-inch, 2018)"},
    {"MacBookAir7,2", "MacBook Air (13-inch, 2017) / (13-inch, Early 2015)"},
    {"MacBookAir7,1", "MacBook Air (11-inch, Early 2015)"},
    {"MacBookAir6,2", "MacBook Air (13-inch, Early 2014) / (13-inch, Mid 2013)"},
    {"MacBookAir6,1", "MacBook Air (11-inch, Early 2014) / (11-inch, Mid 2013)"},
    {"Mac16,1", "MacBook Pro (14-inch, 2024)"},
    {"Mac16,6", "MacBook Pro (14-inch, 2024)"},
    {"Mac16,8", "MacBook Pro (14-inch, 2024)"},
    {"Mac16,5", "MacBook Pro (16-inch, 2024)"},
    {"Mac16,7", "MacBook Pro (16-inch, 2024)"},
    {"Mac15,3", "MacBook Pro (14-inch, M3, Nov 2023)"},
    {"Mac15,6", "MacBook Pro (14-inch, M3 Pro or M3 Max, Nov 2023)"},
    {"Mac15,8", "MacBook Pro (14-inch, M3 Pro or M3 Max, Nov 2023)"},
    {"Mac15,10", "MacBook Pro (14-inch, M3 Pro or M3 Max, Nov 2023)"},
    {"Mac15,7", "MacBook Pro (16-inch, Nov 2023)"},
    {"Mac15,9", "MacBook Pro (16-inch, Nov 2023)"},
    {"Mac15,11", "MacBook Pro (16-inch, Nov 2023)"},
    {"Mac14,9", "MacBook Pro (14-inch, 2023)"},
    {"Mac14,5", "MacBook Pro (14-inch, 2023)"},
    {"Mac14,10", "MacBook Pro (16-inch, 2023)"},
    {"Mac14,6", "MacBook Pro (16-inch, 2023)"},
    {"Mac14,7", "MacBook Pro (13-inch, M2, 2022)"},
    {"MacBookPro18,1", "MacBook Pro (16-inch, 2021)"},
    {"MacBookPro18,2", "MacBook Pro (16-inch, 2021)"},
    {"MacBookPro18,3", "MacBook Pro (14-inch, 2021)"},
    {"MacBookPro18,4", "MacBook Pro (14-inch, 2021)"},
    {"MacBookPro17,1", "MacBook Pro (13-inch, M1, 2020)"},
    {"MacBookPro16,3", "MacBook Pro (13-inch, 2020, Two Thunderbolt 3 ports)"},
    {"MacBookPro16,2", "MacBook Pro (13-inch, 2020, Four Thunderbolt 3 ports)"},
    {"MacBookPro16,4", "MacBook Pro (16-inch, 2019)"},
    {"MacBookPro16,1", "MacBook Pro (16-inch, 2019)"},
    {"MacBookPro15,4", "MacBook Pro (13-inch, 2019, Two Thunderbolt 3 ports)"},
    {"MacBookPro15,3", "MacBook Pro (15-inch, 2019)"},
    {"MacBookPro15,1", "MacBook Pro (15-inch, 2019) / (15-inch, 2018)"},
    {"MacBookPro15,2",
     "MacBook Pro (13-inch, 2019, Four Thunderbolt 3 ports) / (13-inch, 2018, Four Thunderbolt 3 ports)"},
    {"MacBookPro14,3", "MacBook Pro (15-inch, 2017)"},
    {"MacBookPro14,2", "MacBook Pro (13-inch, 2017, Four Thunderbolt 3 ports)"},
    {"MacBookPro14,1", "MacBook Pro (13-inch, 2017, Two Thunderbolt 3 ports)"},
    {"MacBookPro13,3", "MacBook Pro (15-inch, 2016)"},
    {"MacBookPro13,2", "MacBook Pro (13-inch, 2016, Four Thunderbolt 3 ports)"},
    {"MacBookPro13,1", "MacBook Pro (13-inch, 2016, Two Thunderbolt 3 ports)"},
    {"MacBookPro11,5", "MacBook Pro (Retina, 15-inch, Mid 2015)"},
    {"MacBookPro11,4", "MacBook Pro (Retina, 15-inch, Mid 2015)"},
    {"MacBookPro12,1", "MacBook Pro (Retina, 13-inch, Early 2015)"},
    {"MacBookPro11,3", "MacBook Pro (Retina, 15-inch, Mid 2014) / (Retina, 15-inch, Late 2013)"},
    {"MacBookPro11,2", "MacBook Pro (Retina, 15-inch, Mid 2014) / (Retina, 15-inch, Late 2013)"},
    {"MacBookPro11,1", "MacBook Pro (Retina, 13-inch, Mid 2014) / (Retina, 13-inch, Late 2013)"},
    {"MacBook10,1", "MacBook (Retina, 12-inch, 2017)"},
    {"MacBook9,1", "MacBook (Retina, 12-inch, Early 2016)"},
    {"MacBook8,1", "MacBook (Retina, 12-inch, Early 2015)"},
    {"Mac14,8", "Mac Pro (2023)"},
    {"MacPro7,1", "Mac Pro (2019)"},
    {"MacPro6,1", "Mac Pro (Late 2013)"},
    {"Mac16,10", "Mac mini (2024)"},
    {"Mac16,15", "Mac mini (2024)"},
    {"Mac14,3", "Mac mini (2023)"},
    {"Mac14,12", "Mac mini (2023)"},
    {"Macmini9,1", "Mac mini (M1, 2020)"},
    {"Macmini8,1", "Mac mini (2018)"},
    {"Macmini7,1", "Mac mini (Late 2014)"},
    {"iMacPro1,1", "iMac Pro (2017)"},
    {"Mac16,2", "iMac (24-inch, 2024, Two ports)"},
    {"Mac16,3", "iMac (24-inch, 2024, Four ports)"},
    {"Mac15,4", "iMac (24-inch, 2023, Two ports)"},
    {"Mac15,5", "iMac (24-inch, 2023, Four ports)"},
    {"iMac21,1", "iMac (24-inch, M1, 2021)"},
    {"iMac21,2", "iMac (24-inch, M1, 2021)"},
    {"iMac20,2", "iMac (Retina 5K, 27-inch, 2020)"},
    {"iMac20,1", "iMac (Retina 5K, 27-inch, 2020)"},
    {"iMac19,1", "iMac (Retina 5K, 27-inch, 2019)"},
    {"iMac19,2", "iMac (Retina 4K, 21.5-inch, 2019)"},
    {"iMac18,3", "iMac (Retina 5K, 27-inch, 2017)"},
    {"iMac18,2", "iMac (Retina 4K, 21.5-inch, 2017)"},
    {"iMac18,1", "iMac (21.5-inch, 2017)"},
    {"iMac17,1", "iMac (Retina 5K, 27-inch, Late 2015)"},
    {"iMac16,2", "iMac (Retina 4K, 21.5-inch, Late 2015)"},
    {"iMac16,1", "iMac (21.5-inch, Late 2015)"},
    {"iMac15,1", "iMac (Retina 5K, 27-inch, Mid 2015) / (Retina 5K, 27-inch, Late 2014)"},
    {"iMac14,4", "iMac (21.5-inch, Mid 2014)"},
    {"iMac14,2", "iMac (27-inch, Late 2013)"},
    {"iMac14,1", "iMac (21.5-inch, Late 2013)"},
    {"iMac13,2", "iMac (27-inch, Late 2012)"},
    {"iMac13,1", "iMac (21.5-inch, Late 2012)"},
    {"Mac14,13", "Mac Studio (2023)"},
    {"Mac14,14", "Mac Studio (2023)"},
    {"Mac13,1", "Mac Studio (2022)"},
    {"Mac13,2", "Mac Studio (2022)"},
};
// Ties the table to the constant in the class. modelIndex() loops up to kModelCount and also
// returns it for "not found", so a row added without raising the constant would never be found,
// and a constant raised alone would read past the table.
static_assert(std::size(kModels) == MacDeviceHardware::kModelCount);

/// An identifier that stands for two models: the processor's brand text tells which.
struct SharedModel {
    // Several identifiers may share one entry when the same brand texts separate the same two
    // names, as with "MacBookPro11,3" and "MacBookPro11,2".
    std::vector<std::string_view> identifiers;
    // Brand texts are compared whole, clock included, so each must be spelled exactly as the
    // system reports it, down to "(R)", "(TM)" and the blanks.
    std::vector<std::string_view> firstBrands;
    std::string_view firstName;
    std::vector<std::string_view> secondBrands;
    std::string_view secondName;
    std::string_view otherName; // any other brand text
};

// Has an entry for each identifier whose kModels name is joined by " / ", which keeps joined names
// out of modelName(). The identifier must be matched before the brand, because one brand can occur
// in several entries: the i5-4260U stands for a 13-inch Air under "MacBookAir6,2" and an 11-inch
// one under "MacBookAir6,1".
const SharedModel kSharedModels[] = {
    {{"MacBookAir7,2"},
     {"Intel(R) Core(TM) i5-5350U CPU @ 1.80GHz"},
     "MacBook Air (13-inch, 2017)",
     {"Intel(R) Core(TM) i5-5250U CPU @ 1.60GHz"},
     "MacBook Air (13-inch, Early 2015)",
     "MacBook Air (13-inch, Early 2017)"},
    {{"MacBookAir6,2"},
     {"Intel(R) Core(TM) i5-4260U CPU @ 1.40GHz"},
     "MacBook Air (13-inch, Early 2014)",
     {"Intel(R) Core(TM) i5-4250U CPU @ 1.30GHz"},
     "MacBook Air (13-inch, Mid 2013)",
     "MacBook Air (13-inch, Early 2014)"},
    {{"MacBookAir6,1"},
     {"Intel(R) Core(TM) i5-4260U CPU @ 1.40GHz"},
     "MacBook Air (11-inch, Early 2014)",
     {"Intel(R) Core(TM) i5-4250U CPU @ 1.30GHz"},
     "MacBook Air (11-inch, Mid 2013)",
     "MacBook Air (11-inch, Early 2014)"},
    {{"MacBookPro15,1"},
     {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz",
      "Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz"},
     "MacBook Pro (15-inch, 2019)",
     {"Intel(R) Core(TM) i7-8750H CPU @ 2.20GHz", "Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz",
      "Intel(R) Core(TM) i9-8950HK CPU @ 2.90GHz"},
     "MacBook Pro (15-inch, 2018)",
     "MacBook Pro (15-inch, 2019)"},
    {{"MacBookPro15,2"},
     {"Intel(R) Core(TM) i5-8279U CPU @ 2.40GHz", "Intel(R) Core(TM) i7-8569U CPU @ 2.80GHz"},
     "MacBook Pro (13-inch, 2019, Four Thunderbolt 3 ports)",
     {"Intel(R) Core(TM) i5-8259U CPU @ 2.30GHz", "Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz"},
     "MacBook Pro (13-inch, 2018, Four Thunderbolt 3 ports)",
     "MacBook Pro (13-inch, 2019, Four Thunderbolt 3 ports)"},
    {{"MacBookPro11,3", "MacBookPro11,2"},
     {"Intel(R) Core(TM) i7-4770HQ CPU @ 2.20GHz", "Intel(R) Core(TM) i7-4870HQ CPU @ 2.50GHz",
      "Intel(R) Core(TM) i7-4980HQ CPU @ 2.80GHz"},
     "MacBook Pro (Retina, 15-inch, Mid 2014)",
     {"Intel(R) Core(TM) i7-4750HQ CPU @ 2.00GHz", "Intel(R) Core(TM) i7-4850HQ CPU @ 2.30GHz",
      "Intel(R) Core(TM) i7-4960HQ CPU @ 2.60GHz"},
     "MacBook Pro (Retina, 15-inch, Late 2013)",
     "MacBook Pro (Retina, 15-inch, Mid 2014)"},
    {{"MacBookPro11,1"},
     {"Intel(R) Core(TM) i5-4278U CPU @ 2.60GHz", "Intel(R) Core(TM) i5-4308U CPU @ 2.80GHz",
      "Intel(R) Core(TM) i7-4578U CPU @ 3.00GHz"},
     "MacBook Pro (Retina, 13-inch, Mid 2014)",
     {"Intel(R) Core(TM) i5-4258U CPU @ 2.40GHz", "Intel(R) Core(TM) i5-4288U CPU @ 2.60GHz",
      "Intel(R) Core(TM) i7-4558U CPU @ 3.00GHz"},
     "MacBook Pro (Retina, 13-inch, Late 2013)",
     "MacBook Pro (Retina, 13-inch, Mid 2014)"},
    {{"iMac15,1"},
     {"Intel(R) Core(TM) i5-4590 CPU @ 3.30GHz"},
     "iMac (Retina 5K, 27-inch, Mid 2015)",
     {"Intel(R) Core(TM) i5-4690 CPU @ 3.50GHz", "Intel(R) Core(TM) i7-4790K CPU @ 4.00GHz"},
     "iMac (Retina 5K, 27-inch, Late 2014)",
     "iMac (Retina 5K, 27-inch, Mid 2015)"},
};

/// Apple-silicon models: a fixed clock text (ending in one blank) by identifier.
struct ClockRow {
    // The closing blank is needed because cpu() appends the core count directly: "3.2GHz " and 8
    // cores give "3.2GHz 8-core".
    std::string_view clock;
    std::vector<std::string_view> identifiers;
};

// A model listed here never has its brand text parsed for a clock. One that is in kModels but not
// here falls through to that parsing in cpu(), which needs an "@" in the brand.
const ClockRow kAppleSiliconClocks[] = {
    {"4.05GHz ",
     {"Mac15,12", "Mac15,13", "Mac15,3", "Mac15,6", "Mac15,8", "Mac15,10", "Mac15,7", "Mac15,9", "Mac15,11", "Mac15,4",
      "Mac15,5"}},
    {"3.49GHz ",
     {"Mac14,15", "Mac14,2", "Mac14,9", "Mac14,5", "Mac14,10", "Mac14,6", "Mac14,7", "Mac14,8", "Mac14,3", "Mac14,12",
      "Mac14,13", "Mac14,14"}},
    {"3.2GHz ",
     {"MacBookAir10,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4", "MacBookPro17,1",
      "Macmini9,1", "iMac21,1", "iMac21,2", "Mac13,1", "Mac13,2"}},
};

// Read together with kNeuralEngine16 by neuralEngine(). No identifier is in both lists, so the
// order of the two lookups does not affect the answer. A kModels identifier in neither list is
// reported as "None".
const std::vector<std::string_view> kNeuralEngine32 = {"Mac14,8", "Mac14,14", "Mac13,2"};
const std::vector<std::string_view> kNeuralEngine16 = {
    "Mac15,12", "Mac15,13",       "Mac14,15",       "Mac14,2",        "MacBookAir10,1", "Mac16,1",        "Mac16,6",
    "Mac16,8",  "Mac16,5",        "Mac16,7",        "Mac15,3",        "Mac15,6",        "Mac15,8",        "Mac15,10",
    "Mac15,7",  "Mac15,9",        "Mac15,11",       "Mac14,9",        "Mac14,5",        "Mac14,10",       "Mac14,6",
    "Mac14,7",  "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4", "MacBookPro17,1", "Mac16,10",
    "Mac16,15", "Mac14,12",       "Macmini9,1",     "Mac16,2",        "Mac16,3",        "Mac15,4",        "Mac15,5",
    "iMac21,1", "iMac21,2",       "Mac14,13",       "Mac13,1",
};

// Whole-string, case-sensitive comparison by linear search, so "Mac14,1" does not match
// "Mac14,12".
bool contains(const std::vector<std::string_view>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Returns a view into the caller's characters, not a copy, so the underlying string must outlive
// the result. Text made only of blanks comes back empty.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Edits the text in place. The search resumes where the last piece was cut out, since the
// following characters have moved down to that position. The piece must not be empty: an empty one
// would be found at the same place forever.
void removeAll(std::string& text, std::string_view what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

// Formats with a set number of decimals, then drops closing zeros. With two digits, 7.5 becomes
// "7.50" and then "7.5".
std::string fixed(double value, int digits) {
    char buffer[64];
    // std::to_chars ignores the locale, so the separator is always '.', which the trimming below
    // relies on. It also writes no terminating zero, hence the string is built from the begin and
    // end pointers.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("0");
    // Fraction digits only as far as they say something: 16.00 is 16, 15.50 is 15.5.
    if (text.find('.') != std::string::npos) {
        // Runs only when there is a '.', so the zeros of a whole number such as "100" are kept.
        // The '.' also stops the loop, so the text cannot run empty.
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

} // namespace

MacDeviceHardware::MacDeviceHardware(const platform::HardwareInfo& hardware) : m_hardware(hardware) {}

const MacDeviceHardware& MacDeviceHardware::deviceHardware() {
    // Built on the first call and shared from then on; the language makes this initialization safe
    // when several threads arrive at once.
    static const MacDeviceHardware instance;
    return instance;
}

// Gives the row position in kModels, or kModelCount when the identifier is not listed. Callers
// must compare with kModelCount, not with -1.
int MacDeviceHardware::modelIndex(std::string_view identifier) {
    for (int i = 0; i < kModelCount; ++i) {
        if (kModels[i].identifier == identifier) return i;
    }
    return kModelCount;
}

std::string MacDeviceHardware::marketingName(int index) {
    // Accepts the "not found" value of modelIndex() as well as negative numbers and answers with
    // an empty text, so the table is never read out of range.
    if (index < 0 || index >= kModelCount) return "";
    return std::string(kModels[index].name);
}

std::optional<std::string> MacDeviceHardware::sysctlString(std::string_view name) const {
    return m_hardware.sysctlString(name);
}

// Finds the row first, then lets kSharedModels override its name. "MacBookPro15,1" with the
// i7-8750H brand is in secondBrands and gives "MacBook Pro (15-inch, 2018)"; with the i9-9880H it
// gives the 2019 name.
std::string MacDeviceHardware::modelName() const {
    auto model = sysctlString("hw.model");
    if (!model) return "Unknown";
    int index = modelIndex(*model);
    if (index == kModelCount) return "Unknown";
    // A missing brand is treated as an empty text. It matches neither brand list, so a shared
    // identifier still gets its otherName instead of "Unknown".
    std::string brand = sysctlString("machdep.cpu.brand_string").value_or("");
    for (const SharedModel& shared : kSharedModels) {
        if (!contains(shared.identifiers, *model)) continue;
        if (contains(shared.firstBrands, brand)) return std::string(shared.firstName);
        if (contains(shared.secondBrands, brand)) return std::string(shared.secondName);
        return std::string(shared.otherName);
    }
    return marketingName(index);
}

std::string MacDeviceHardware::processorName() const {
    auto brand = sysctlString("machdep.cpu.brand_string");
    if (!brand || brand->empty()) return "Unknown";
    // Cuts off the clock. Without an "@", find() returns npos and substr() keeps the whole brand.
    std::string text = brand->substr(0, brand->find('@'));
    for (std::string_view mark : {"CPU", "(R)", "(TM)"})
        removeAll(text, mark);
    // Trimming comes last because removing "CPU" leaves blanks at the end: "Intel(R) Core(TM)
    // i7-9750H CPU @ 2.60GHz" ends up as "Intel Core i7-9750H". The copy is needed since the view
    // points into the local text.
    return std::string(trimBlanks(text));
}

// Answers in the form "2.60GHz 6-core". The clock comes from kAppleSiliconClocks if the model is
// there, otherwise from the brand text; the count is of physical cores in both cases, and without
// it the result is "Unknown".
std::string MacDeviceHardware::cpu() const {
    auto model = sysctlString("hw.model");
    if (!model) return "Unknown";
    auto cores = m_hardware.physicalCoreCount();
    for (const ClockRow& row : kAppleSiliconClocks) {
        if (!contains(row.identifiers, *model)) continue;
        if (!cores) return "Unknown";
        return std::string(row.clock) + std::to_string(*cores) + "-core";
    }
    if (modelIndex(*model) == kModelCount) return "Unknown";
    auto brand = sysctlString("machdep.cpu.brand_string");
    if (!brand) return "Unknown";
    // The clock is the second non-empty piece around "@" ("... CPU @ 2.20GHz").
    std::vector<std::string_view> pieces;
    // The pieces are views into brand, which stays alive and unchanged until the function returns.
    std::string_view rest = *brand;
    for (;;) {
        auto at = rest.find('@');
        std::string_view piece = rest.substr(0, at);
        // Empty pieces are skipped, so a leading or doubled "@" does not shift the clock's
        // position. A piece of blanks alone still counts, as trimming happens only after the
        // choice.
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    // A brand without "@" yields a single piece and therefore no clock.
    if (pieces.size() < 2 || !cores) return "Unknown";
    return std::string(trimBlanks(pieces[1])) + " " + std::to_string(*cores) + "-core";
}

// Only the trademark marks are removed; blanks and other words stay as reported. "Intel(R) UHD
// Graphics 630" becomes "Intel UHD Graphics 630".
std::string MacDeviceHardware::gpu() const {
    auto name = m_hardware.gpuName();
    if (!name) return "Unknown";
    std::string text = *name;
    for (std::string_view mark : {"(R)", "(TM)"})
        removeAll(text, mark);
    return text;
}

std::string MacDeviceHardware::neuralEngine() const {
    auto model = sysctlString("hw.model");
    // Checking kModels first separates "Unknown", for a model that is not listed, from "None", for
    // a listed model without an entry in either neural engine list.
    if (!model || modelIndex(*model) == kModelCount) return "Unknown";
    if (contains(kNeuralEngine32, *model)) return "32-core";
    if (contains(kNeuralEngine16, *model)) return "16-core";
    return "None";
}

// The raw identifier is not checked against kModels, so a model for which modelName() says
// "Unknown" can still be told apart here.
std::string MacDeviceHardware::modelIdentifier() const {
    return sysctlString("hw.model").value_or("Unknown");
}

int MacDeviceHardware::processorCount() const {
    return m_hardware.processorCount();
}

std::uint64_t MacDeviceHardware::ram() const {
    return m_hardware.physicalMemory();
}

// Scales by powers of 1024. 17179869184 bytes (2^34) pass the 2^20 and 2^30 limits but not 2^40,
// so the unit is "GB"; dividing by 2^30 gives 16, shown as "16 GB".
std::string MacDeviceHardware::memoryCountString(std::uint64_t bytes) {
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Runs parallel to units: whole KB, one decimal for MB, two from GB up. These are upper
    // limits, as fixed() drops closing zeros.
    static const int digits[] = {0, 1, 2, 2, 2, 2};
    if (bytes == 0) return "Zero KB";
    // Scaling starts at KB, so smaller amounts are written out as plain bytes here, with the
    // singular for 1.
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    int unit = 0;
    // The limit on unit also protects the shift: at unit 4 it is 60 bits, while unit 5 would shift
    // a 64-bit value by 70, which is undefined.
    while (unit < 5 && bytes >= (std::uint64_t{1} << (10 * (unit + 2))))
        ++unit;
    double value = std::ldexp(static_cast<double>(bytes), -10 * (unit + 1));
    std::string text = fixed(value, digits[unit]);
    // Rounding up to a whole 1024 reads better in the next unit ("1 GB", not "1024 MB").
    if (unit < 5 && text == "1024") {
        // 1048575 bytes are just under 1024 KB and round to "1024" with no decimals. Moving to MB
        // gives 0.999999, which rounds to "1.0" and is trimmed to "1 MB". The check works for
        // units with decimals too, because "1024.00" has already been cut to "1024".
        ++unit;
        text = fixed(value / 1024.0, digits[unit]);
    }
    return text + " " + units[unit];
}

std::string MacDeviceHardware::ramString() const {
    std::string text = memoryCountString(ram());
    // Takes out every blank, not just the one before the unit: "16 GB" becomes "16GB", and a
    // reading of zero becomes "ZeroKB".
    std::erase(text, ' ');
    return text;
}

} // namespace tw
