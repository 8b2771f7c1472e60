#include "shared/AppSetting.h"

namespace tw {

namespace {

// The app's string tables are not there yet; a missing translation shows its key, as a localised lookup
// without a table entry does.
std::string localized(std::string_view key) {
    return std::string(key);
}

} // namespace

std::string title(AppSetting s) {
    return localized(descriptor(s).titleKey);
}
std::string summary(AppSetting s) {
    return localized(descriptor(s).summaryKey);
}
std::string infoText(AppSetting s) {
    return localized(infoKey(s));
}

} // namespace tw
