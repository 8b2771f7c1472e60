#pragma once

#include "shared/Restrictions.h"

#include <QMetaType>
#include <QObject>
#include <QVariant>

#include <optional>

namespace tw::app {

/// The administrator's restrictions as the screens read them: `training` and the three locks.
struct RestrictionFlags {
    Q_GADGET
    Q_PROPERTY(bool training MEMBER training)
    Q_PROPERTY(bool geographyLock MEMBER geographyLock)
    Q_PROPERTY(bool allowLock MEMBER allowLock)
    Q_PROPERTY(bool denyLock MEMBER denyLock)

public:
    bool training = false;
    bool geographyLock = false;
    bool allowLock = false;
    bool denyLock = false;

    /// The flags of a value; an invalid QVariant for none (no restrictions known).
    static QVariant toVariant(const std::optional<Restrictions>& restrictions);
};

} // namespace tw::app
