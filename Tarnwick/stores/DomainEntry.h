#pragma once

// What a person types into a domain or address entry, in the form the lists keep. Host names travel in their
// ASCII form (the daemon sees them so in DNS answers and programs ask for them so), while the person reads a
// name in the script they typed it in: a name typed in another script is converted with IDNA (UTS #46,
// non-transitional, as curl and the browsers convert it) and keeps the typed form as its title.

#include <QString>

#include <string>

namespace tw::app {

struct DomainEntry {
    /// What the list keeps: an address or network as typed; a name in ASCII, lower case, with a leading "*" or
    /// "*." kept.
    QString expression;
    /// The name as the person reads it when that differs from `expression` (a name in another script), else "".
    QString title;
    /// Why the text is no entry, "" when it is one. Duplicates are the list's to judge.
    QString refusal;
    /// An IPv4 network or an IPv6 address, taken as typed (and never judged a duplicate).
    bool addressOrNetwork = false;

    /// Reads typed text: surrounding white space and one trailing dot go, addresses and networks are taken as
    /// they are, names are checked and converted to their ASCII form.
    static DomainEntry fromTyped(const QString& typed);

    /// What a list row shows for an entry: its title when that is the same name written in another script (a
    /// console's title may say anything else), otherwise the expression.
    static QString shownForm(const std::string& expression, const std::string& title);
};

} // namespace tw::app
