#include "shared/AppSetting.h"

namespace tw {

namespace {

// The app's string tables are not there yet; a missing translation shows its key, as a localised lookup
// without a table entry does.
std::string localized(std::string_view key) { return std::string(key); }

} // namespace

std::string title(AppSetting s) { return localized(descriptor(s).titleKey); }
std::string summary(AppSetting s) { return localized(descriptor(s).summaryKey); }
std::string infoText(AppSetting s) { return localized(infoKey(s)); }

nlohmann::json AppSettingsStoredObject::toJson() const {
    return {{"key", key}, {"cloudValue", cloudValue}, {"localValue", localValue}};
}

Expected<AppSettingsStoredObject, DecodingError> AppSettingsStoredObject::fromJson(const nlohmann::json& value) {
    JsonObjectReader r(value);
    AppSettingsStoredObject out;
    out.key = r.required<std::string>("key");
    out.cloudValue = r.required<bool>("cloudValue");
    out.localValue = r.required<bool>("localValue");
    return r.finish(std::move(out));
}

} // namespace tw
