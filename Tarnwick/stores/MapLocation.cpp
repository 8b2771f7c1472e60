// MapLocation is a plain value; this file gives its meta-object (run through moc with the header) a home.
#include "Tarnwick/stores/MapLocation.h"
