#include "Tarnwick/screens/theme/ResourceBundleClass.h"

#include "Tarnwick/common/AppLogger.h"

#include <QFile>

#include <array>
#include <mutex>
#include <set>
#include <string>

namespace tw::app {
namespace {

struct ColorRow {
    std::string_view name;
    QRgb light;
    QRgb dark;
};

// Colours of the screens. Light and dark values are chosen together so that text that tells state keeps a
// contrast of at least 4.5:1 on the panels it is drawn on, and a disabled control's label at least 3:1, in both
// schemes (the theme test holds the pairs).
constexpr std::array kColors{
    ColorRow{"AccentColor", 0xFF1B7A6F, 0xFF45C4B0},
    ColorRow{"NavColor", 0xFF3C4650, 0xFFC5CDD6},
    ColorRow{"AlertColor", 0xFFEEF1F5, 0xFF1C2026},
    ColorRow{"AlertContent", 0xFF5F6976, 0xFF7C8897},
    ColorRow{"AlertHead", 0xFF596572, 0xFF93A0AE},
    ColorRow{"AlertText", 0xFF1B2128, 0xFFE4E8ED},
    ColorRow{"color_primary", 0xFF1F7A8C, 0xFF4FB8CC},
    ColorRow{"color_onBackground_mac", 0xFF1C1F23, 0xFFE6E8EB},
    ColorRow{"color_error", 0xFFC62828, 0xFFFF6B6B},
    ColorRow{"color_secondaryContainer", 0xFFB8336A, 0xFFE0648F},
    ColorRow{"color_navBackground", 0xFFE2E7ED, 0xFF2E353E},
    // The platform's colours, as the screens name them.
    ColorRow{"controlBackground", 0xFFFFFFFF, 0xFF262A30},
    ColorRow{"windowBackground", 0xFFF6F7F9, 0xFF17191D},
    ColorRow{"sidebarBackground", 0xFFE9EDF1, 0xFF1F2328},
    ColorRow{"label", 0xFF1C1F23, 0xFFE6E8EB},
    ColorRow{"secondary", 0xFF5E6672, 0xFF9AA3AF},
    ColorRow{"separator", 0xFFD5DAE0, 0xFF363C44},
    ColorRow{"controlButton", 0xFFECEFF3, 0xFF343941},
    ColorRow{"controlLight", 0xFFFFFFFF, 0xFF4A505A},
    ColorRow{"controlMidlight", 0xFFE3E7EC, 0xFF3C424B},
    ColorRow{"controlDark", 0xFFA8B0BA, 0xFF121417},
    ColorRow{"controlShadow", 0x5A000000, 0xA0000000},
    // Text on a filled state colour (AccentColor, green, red): light on the light scheme's deep fills, dark on
    // the dark scheme's bright ones.
    ColorRow{"onStateColor", 0xFFFFFFFF, 0xFF101214},
    // A disabled control's label, on the button and panel colours.
    ColorRow{"disabledLabel", 0xFF7A828E, 0xFF868E9A},
    ColorRow{"gray", 0xFF6B6B71, 0xFF98989D},
    ColorRow{"green", 0xFF1E7A38, 0xFF34C766},
    ColorRow{"red", 0xFFD12F2F, 0xFFFF5F57},
    ColorRow{"blue", 0xFF2F6FDE, 0xFF4C8DFF},
    ColorRow{"white", 0xFFFFFFFF, 0xFFFFFFFF},
    ColorRow{"black", 0xFF000000, 0xFF000000},
    // The tray panel: white text on its status bar and on a hovered row.
    ColorRow{"ProtectedBackground", 0xFF1E7A38, 0xFF1E7A38},
    ColorRow{"UnprotectedBackground", 0xFFD12F2F, 0xFFC62828},
    ColorRow{"MenuHoverBackground", 0xFF2F6FDE, 0xFF2A62C9},
};

struct ImageRow {
    std::string_view name;
    bool templateImage;
};

constexpr std::array kImages{
    ImageRow{"AppIcon", false},
    ImageRow{"MenuBarIcon", true},
    ImageRow{"Tarnwick", true},
    ImageRow{"tw_lock", false},
    ImageRow{"Nav_Dash", true},
    ImageRow{"Nav_Exfil", true},
    ImageRow{"Nav_Settings", true},
    ImageRow{"Nav_Geo", true},
    ImageRow{"Nav_Allow", true},
    ImageRow{"Nav_Deny", true},
    ImageRow{"Set_Advert", false},
    ImageRow{"Set_Profile", false},
    ImageRow{"Set_Crypto", false},
    ImageRow{"Set_Phish", false},
    ImageRow{"Set_Face", false},
    ImageRow{"Set_Dark", false},
    ImageRow{"Set_Forensic", false},
    ImageRow{"Set_Geo", false},
    ImageRow{"Set_TikTok", false},
    ImageRow{"Set_Homo", false},
    ImageRow{"Set_Ransom", false},
    ImageRow{"Set_Botnet", false},
    ImageRow{"Set_Suspect", false},
    ImageRow{"Set_Gateway", false},
    ImageRow{"Set_Shell", false},
    ImageRow{"Set_Tarnwick", false},
    ImageRow{"Set_Execute", false},
    ImageRow{"TWTutorial_step1", false},
    ImageRow{"TWTutorial_step2", false},
    ImageRow{"TWTutorial_step3", false},
    // System symbols, drawn by us under the names the screens use.
    ImageRow{"line.3.horizontal.decrease.circle", true},
    ImageRow{"checkmark", true},
    ImageRow{"bell", true},
    ImageRow{"checkmark.circle.fill", true},
    ImageRow{"circle", true},
    ImageRow{"exclamationmark.shield", true},
    ImageRow{"lock.shield", true},
    ImageRow{"lock.circle.dotted", true},
    ImageRow{"arrow.clockwise", true},
    ImageRow{"xmark.circle.fill", true},
    ImageRow{"plus", true},
    ImageRow{"trash", true},
    ImageRow{"magnifyingglass", true},
};

// Each missing name is told once: a list of 10,000 rows asking for the same name must not flood the log.
void reportMissing(const char* kind, QStringView name) {
    static std::mutex mutex;
    static std::set<std::string> told;
    const std::string key = std::string(kind) + ":" + name.toString().toStdString();
    {
        std::lock_guard lock(mutex);
        if (!told.insert(key).second) return;
    }
    appLogger().error("Theme: the asset catalogue has no %{public}s named %{public}s", kind,
                         name.toString().toStdString());
}

bool equals(std::string_view a, QStringView b) {
    if (qsizetype(a.size()) != b.size()) return false;
    for (qsizetype i = 0; i < b.size(); ++i)
        if (QChar(a[std::size_t(i)]) != b[i]) return false;
    return true;
}

} // namespace

const ResourceBundleClass& ResourceBundleClass::shared() {
    static const ResourceBundleClass bundle;
    return bundle;
}

std::optional<QColor> ResourceBundleClass::color(QStringView name, ColorScheme scheme) const {
    for (const auto& row : kColors) {
        if (equals(row.name, name)) return QColor::fromRgba(scheme == ColorScheme::dark ? row.dark : row.light);
    }
    reportMissing("colour", name);
    return std::nullopt;
}

std::optional<ResourceBundleClass::Image> ResourceBundleClass::image(QStringView name) const {
    if (name.isEmpty()) return std::nullopt;
    for (const auto& row : kImages) {
        if (equals(row.name, name)) {
            return Image{QStringLiteral(":/tarnwick/assets/") + name.toString() + QStringLiteral(".svg"),
                         row.templateImage};
        }
    }
    reportMissing("image", name);
    return std::nullopt;
}

QStringList ResourceBundleClass::colorNames() const {
    QStringList names;
    for (const auto& row : kColors) names << QString::fromLatin1(row.name.data(), qsizetype(row.name.size()));
    return names;
}

QStringList ResourceBundleClass::imageNames() const {
    QStringList names;
    for (const auto& row : kImages) names << QString::fromLatin1(row.name.data(), qsizetype(row.name.size()));
    return names;
}

} // namespace tw::app
