#include "Tarnwick/screens/policy/AppTranslator.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTranslator>

namespace tw::app {

namespace {
constexpr const char* kTable = ":/tarnwick/i18n/tarnwick_en.qm";
}

bool installAppTranslator() {
    static QTranslator* installed = nullptr;
    if (installed) return true;
    auto* app = QCoreApplication::instance();
    if (!app) return false;
    auto* translator = new QTranslator(app);
    if (!translator->load(QString::fromLatin1(kTable))) {
        // Said on the program's error output: this runs before the app's logger knows the bundle it names.
        qWarning("The app's string table %s could not be read; labels show their keys", kTable);
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

} // namespace tw::app
