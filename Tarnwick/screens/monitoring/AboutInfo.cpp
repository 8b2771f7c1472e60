/*
 * Copies four information strings out of a bundle when an AboutInfo is constructed, so the getters
 * later serve stored text and never go back to the bundle.
 */
#include "Tarnwick/screens/monitoring/AboutInfo.h"

namespace tw::app {
namespace {

// The function-local static is returned by reference, so the setter and the constructor share one
// slot; while it is empty, the main bundle is used.
std::optional<platform::Bundle>& bundleForTesting() {
    static std::optional<platform::Bundle> bundle;
    return bundle;
}

QString info(const platform::Bundle& bundle, const char* key) {
    return QString::fromStdString(bundle.infoString(key));
}

} // namespace

QString bundleAppName(const platform::Bundle& bundle) { return info(bundle, "CFBundleName"); }
QString bundleAppVersion(const platform::Bundle& bundle) { return info(bundle, "CFBundleShortVersionString"); }
QString bundleAppBuild(const platform::Bundle& bundle) { return info(bundle, "CFBundleVersion"); }

QString bundleCopyright(const platform::Bundle& bundle) {
    return info(bundle, "NSHumanReadableCopyright").replace(QStringLiteral("\\\\n"), QStringLiteral("\n"));
}

// The override is consulted only here, so setBundleForTesting must run before construction; an
// existing object keeps its strings.
AboutInfo::AboutInfo(QObject* parent) : QObject(parent) {
    const platform::Bundle& bundle = bundleForTesting() ? *bundleForTesting() : platform::Bundle::main();
    m_name = bundleAppName(bundle);
    m_version = bundleAppVersion(bundle);
    m_build = bundleAppBuild(bundle);
    m_copyright = bundleCopyright(bundle);
}

void AboutInfo::setBundleForTesting(std::optional<platform::Bundle> bundle) { bundleForTesting() = std::move(bundle); }

QString AboutInfo::webSiteLabel() const {
    QString label = QString::fromLatin1(kWebSite);
    // The count 8 is the length of the prefix just tested, so both must change together.
    if (label.startsWith(QLatin1String("https://"))) label.remove(0, 8);
    return label;
}

} // namespace tw::app
