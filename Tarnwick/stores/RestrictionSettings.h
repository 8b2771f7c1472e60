#pragma once

// The administrator's restrictions: training mode and the locks of the blocked countries, the allow list and
// the deny list. Stored under "restrictionSettings" in the app-group suite as the JSON of one Restrictions
// object, where the daemon reads it; published to the screens, which lock their editing.
//
// reload and applyCloud may be called from any thread: reload reads the suite there, applyCloud hands the write to
// the app's suite writer, and the published value changes later, on the main thread, in the order of the calls.

#include "Tarnwick/stores/RestrictionFlags.h"
#include "platform/defaults/DefaultsSuite.h"

#include <QObject>

#include <memory>
#include <optional>

namespace tw::app {

class RestrictionSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString sharedDefaultName READ sharedDefaultName CONSTANT)
    /// A RestrictionFlags, or nothing while no restrictions are known.
    Q_PROPERTY(QVariant restrictions READ restrictionsValue NOTIFY restrictionsChanged)

public:
    /// Works on `suite` and runs reload. Made on the main thread.
    explicit RestrictionSettings(std::shared_ptr<platform::DefaultsSuite> suite, QObject* parent = nullptr);

    /// The app's store over SharedDefaults::shared(), made on first use (on the main thread).
    static RestrictionSettings& shared();

    QString sharedDefaultName() const;
    /// The restrictions in force; none until some were read or applied. Read on the main thread.
    const std::optional<Restrictions>& restrictions() const { return m_restrictions; }
    QVariant restrictionsValue() const { return RestrictionFlags::toVariant(m_restrictions); }

    /// Publishes the stored restrictions; nothing changes when none can be read.
    Q_INVOKABLE void reload();
    /// The stored restrictions; none when absent or undecodable (logged).
    std::optional<Restrictions> decodeStored() const;
    /// Stores new restrictions and publishes them.
    void applyCloud(const Restrictions& restrictions);

signals:
    void restrictionsChanged();

private:
    /// Assigns the value on the main thread, after what was posted before.
    void publishLater(const Restrictions& restrictions);
    void setRestrictions(const Restrictions& restrictions);

    std::shared_ptr<platform::DefaultsSuite> m_suite;
    std::optional<Restrictions> m_restrictions;
};

} // namespace tw::app
