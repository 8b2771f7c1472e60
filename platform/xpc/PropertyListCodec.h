#pragma once

// The bus form of settings values. The defaults suite and the suite copies that the programs send each other
// hold typed values (PropertyValue); on the bus each value is a variant:
//
//   string "s", bool "b", integer "x", real "d", data "ay", array "av", dictionary "a{sv}",
//   date the struct "(sd)" = ("date", seconds since 1970)
//
// so a date arrives as a date and not as a number. Decoding accepts exactly these forms; anything else (an
// object path, a file descriptor, an int32, an unknown struct) is refused with a message naming the key.

#include "base/Expected.h"
#include "platform/defaults/PropertyValue.h"

#include <map>
#include <string>

#include <sdbus-c++/Types.h>

namespace tw {

/// The tag of the date struct.
inline constexpr const char* kPropertyDateTag = "date";
/// How deeply arrays and dictionaries may nest inside one value.
inline constexpr int kPropertyMaxDepth = 32;

using BusPropertyDictionary = std::map<std::string, sdbus::Variant>;

sdbus::Variant encodePropertyValue(const platform::PropertyValue& value);
BusPropertyDictionary encodePropertyDictionary(const platform::PropertyDictionary& dictionary);

/// The value of a variant, or a message saying what is wrong with it.
Expected<platform::PropertyValue, std::string> decodePropertyValue(const sdbus::Variant& variant);
/// Every pair of a received dictionary; the first bad value fails the whole dictionary.
Expected<platform::PropertyDictionary, std::string> decodePropertyDictionary(const BusPropertyDictionary& dictionary);

} // namespace tw
