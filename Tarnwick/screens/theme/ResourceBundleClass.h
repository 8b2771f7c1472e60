#pragma once

// The app's asset catalogue: named colours with a light and a dark appearance, and named images (our own
// SVG drawings, kept in the program's resources). Screens look colours and images up by these names; a name
// the catalogue lacks gives nothing, and the lookup logs it once, so a screen draws a clear colour or an
// empty image instead of stopping.

#include "platform/appearance/DesktopAppearance.h"

#include <QColor>
#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>

namespace tw::app {

using platform::ColorScheme;

class ResourceBundleClass {
public:
    struct Image {
        QString path;        ///< resource path of the SVG drawing
        bool templateImage;  ///< drawn in one colour that the screen chooses (icons, symbols)
    };

    /// The catalogue, found once and kept.
    static const ResourceBundleClass& shared();

    /// The two colours that screens reach as colour resources of the catalogue.
    static constexpr const char* AccentColor = "AccentColor";
    static constexpr const char* NavBackground = "color_navBackground";

    /// The colour of that name in the scheme; nothing (and one log line per name) when the catalogue lacks it.
    std::optional<QColor> color(QStringView name, ColorScheme scheme) const;
    /// The drawing of that name; nothing (and one log line per name) when the catalogue lacks it. An empty
    /// name is the "no image" of threat types without an icon: nothing, and no log line.
    std::optional<Image> image(QStringView name) const;

    QStringList colorNames() const;
    QStringList imageNames() const;

private:
    ResourceBundleClass() = default;
};

} // namespace tw::app
