#pragma once

// The form in which a host name entry of the user's lists or of a rules file is compared: as names are read
// from DNS answers. A DNS answer never carries white space around a name nor the dot of the root at its end,
// so an entry typed or served with either ("trail.example.", " spaced.example") would match nothing.
// Letter case is left as written: every comparison of host names folds it.

#include <string>
#include <string_view>

namespace tw {

/// The entry without white space at either end and, when it names a host, without one dot at its end.
/// Kept with its dot: the "a.b.c." form of a /24 (only digits and dots), and an entry that is nothing but
/// dots and wildcard characters ("*." stays a pattern that matches nothing).
std::string hostEntryForm(std::string_view entry);

/// The same in place (a rules file's million hosts are not copied).
void makeHostEntryForm(std::string& entry);

} // namespace tw
