// The enum's meta-object (moc) is compiled with this file.
#include "Tarnwick/control/ProtectionStatus.h"
