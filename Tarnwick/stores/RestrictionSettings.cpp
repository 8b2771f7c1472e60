/*
 * Keeps one published value in step with one JSON text in the suite. reload decodes that text on
 * the calling thread, while applyCloud queues a write and publishes the value it was given, not
 * one read back. Both go through publishLater, so setRestrictions alone changes the value, on the
 * main thread.
 */
#include "Tarnwick/stores/RestrictionSettings.h"

#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/stores/StoreSupport.h"
#include "platform/oslog/OSLog.h"
#include "shared/SharedDefaults.h"

#include <QPointer>

namespace tw::app {

RestrictionSettings::RestrictionSettings(std::shared_ptr<platform::DefaultsSuite> suite, QObject* parent)
    : QObject(parent), m_suite(std::move(suite)) {
    // Only posts the value: restrictions() is still empty when the constructor returns.
    reload();
}

RestrictionSettings& RestrictionSettings::shared() {
    // Lives as long as the program.
    static RestrictionSettings* instance = new RestrictionSettings(SharedDefaults::shared().groupDefaults());
    return *instance;
}

QString RestrictionSettings::sharedDefaultName() const {
    return QString::fromLatin1(SharedDefaults::restrictionSettingskey);
}

std::optional<Restrictions> RestrictionSettings::decodeStored() const {
    auto text = m_suite ? m_suite->string(SharedDefaults::restrictionSettingskey) : std::nullopt;
    if (!text) return std::nullopt;
    auto decoded = Restrictions::decode(*text);
    if (!decoded) {
        oslog::defaultLog().notice("Error decoding settings JSON: %{public}@", decoded.error().description());
        return std::nullopt;
    }
    return *decoded;
}

void RestrictionSettings::reload() {
    // When the stored text is gone or undecodable, restrictions published earlier stay in force.
    if (auto stored = decodeStored()) publishLater(*stored);
}

void RestrictionSettings::applyCloud(const Restrictions& restrictions) {
    // Encoded here, on the calling thread, so the queued write does not depend on the caller's
    // object.
    SuiteWriter::shared().write(m_suite, [text = restrictions.encode()](platform::DefaultsSuite& suite) {
        if (suite.set(SharedDefaults::restrictionSettingskey, text)) return true;
        oslog::defaultLog().error("Agent: Failed to store the restrictions");
        return false;
    });
    // Published also when the suite does not take them: the console's locks hold on this screen at least.
    publishLater(restrictions);
}

void RestrictionSettings::publishLater(const Restrictions& restrictions) {
    // The block holds its own copy of the value and a QPointer, since the store may be destroyed
    // before it runs.
    MainQueue::async([self = QPointer<RestrictionSettings>(this), restrictions] {
        if (self) self->setRestrictions(restrictions);
    });
}

void RestrictionSettings::setRestrictions(const Restrictions& restrictions) {
    TW_ASSERT_STORE_THREAD();
    // Reloading what is already in force emits no signal.
    if (m_restrictions == restrictions) return;
    m_restrictions = restrictions;
    emit restrictionsChanged();
}

} // namespace tw::app
