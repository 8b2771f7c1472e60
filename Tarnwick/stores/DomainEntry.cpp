#include "Tarnwick/stores/DomainEntry.h"

#include "platform/oslog/OSLog.h"

#include <QRegularExpression>

#include <unicode/uidna.h>

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace tw::app {

namespace {

// A dotted IPv4 network: four octets of 0-255 and a mask of 0-32 (one digit, or two with a leading zero).
// Masks above 32 name no network; the daemon would never match them.
const QRegularExpression& ipv4NetworkPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\."
                       "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)"
                       "(/)([0-2][0-9]|3[0-2]|[0-9])")));
    return pattern;
}

bool isIPv6Address(const QString& text) {
    // inet_pton reads up to the first NUL: "::1" followed by a NUL and anything is no address.
    if (text.contains(QChar(0))) return false;
    const std::string bytes = text.toStdString();
    in6_addr address{};
    return inet_pton(AF_INET6, bytes.c_str(), &address) == 1;
}

bool isAscii(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// What DNS names hold once converted: letters (lower case by then), digits, hyphens, underscores (service and
// CDN names use them) and the dots between the parts.
bool isHostCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_' || u == u'.';
}

/// UTS #46 as the resolvers' callers apply it: non-transitional ("ß" stays "ß"), the bidirectional and joiner
/// rules checked, no STD3 rules (underscores pass). Hyphens are not judged: names such as "r3---cdn.example"
/// are real, and were accepted before names were converted.
const UIDNA* idna() {
    static const UIDNA* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                                UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                            &status);
        if (U_FAILURE(status)) {
            oslog::defaultLog().error("Agent: IDNA conversion is not available: %{public}@", u_errorName(status));
            return static_cast<const UIDNA*>(nullptr);
        }
        return made;
    }();
    return instance;
}

constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct Converted {
    QString text;
    uint32_t errors = 0;
};

/// One of ICU's name conversions, into a buffer as large as it asks for.
template <typename Convert> std::optional<Converted> convert(const QString& name, Convert function) {
    const UIDNA* converter = idna();
    if (!converter) return std::nullopt;
    const auto* source = reinterpret_cast<const UChar*>(name.utf16());
    QString out(std::max<qsizetype>(name.size() * 2, 64), Qt::Uninitialized);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = function(converter, source, int32_t(name.size()), reinterpret_cast<UChar*>(out.data()),
                                        int32_t(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(length);
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        out.resize(length);
        return Converted{out, info.errors & ~kIgnoredErrors};
    }
    return std::nullopt;
}

std::optional<Converted> toAscii(const QString& name) {
    return convert(name, uidna_nameToASCII);
}

std::optional<Converted> toUnicode(const QString& name) {
    return convert(name, uidna_nameToUnicode);
}

/// A character as a message names it: itself where it can be seen, else its code point.
QString quoted(char32_t c) {
    const QString text = QString::fromUcs4(&c, 1);
    if (QChar::isPrint(c) && !QChar::isSpace(c)) return QStringLiteral("\u201C%1\u201D").arg(text);
    return QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
}

/// The first character of the name that no domain name may hold on its own.
std::optional<char32_t> firstDisallowed(const QString& name) {
    for (const char32_t c : name.toUcs4()) {
        const auto one = toAscii(QString::fromUcs4(&c, 1));
        if (one && (one->errors & UIDNA_ERROR_DISALLOWED)) return c;
    }
    return std::nullopt;
}

QString characterMessage(char32_t c) {
    return QStringLiteral("Domain names cannot include %1").arg(quoted(c));
}

/// Why the converted name is refused, "" when it is acceptable.
QString nameRefusal(const QString& typed, const Converted& ascii) {
    const bool inAscii = isAscii(typed);
    const uint32_t errors = ascii.errors;
    if ((errors & UIDNA_ERROR_EMPTY_LABEL) || ascii.text.isEmpty())
        return QStringLiteral("Domain names cannot have an empty part between dots");
    if (errors & UIDNA_ERROR_DISALLOWED) {
        if (const auto c = firstDisallowed(typed)) return characterMessage(*c);
        return QStringLiteral("Not a valid domain name");
    }
    if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL))
        return QStringLiteral("A part that begins with \u201Cxn--\u201D must be a validly encoded name");
    if (errors & ~(UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG))
        return QStringLiteral("Not a valid domain name");
    // The conversion keeps what it does not map (white space, "!", ":"): no host name holds those.
    const auto bad = std::find_if_not(ascii.text.begin(), ascii.text.end(), isHostCharacter);
    if (bad != ascii.text.end()) {
        if (*bad == u' ') return QStringLiteral("Only domains or IP addresses permitted"); // as a typed space
        return characterMessage(bad->unicode());
    }
    const QString form = inAscii ? QString() : QStringLiteral(" in its ASCII form");
    const auto parts = QStringView(ascii.text).split(u'.');
    const bool longPart = std::any_of(parts.begin(), parts.end(), [](QStringView p) { return p.size() > 63; });
    if (longPart || (errors & UIDNA_ERROR_LABEL_TOO_LONG))
        return QStringLiteral("Each part of a domain name can have at most 63 characters") + form;
    if (ascii.text.size() > 253 || (errors & UIDNA_ERROR_DOMAIN_NAME_TOO_LONG))
        return QStringLiteral("Domain names can have at most 253 characters") + form;
    return {};
}

} // namespace

DomainEntry DomainEntry::fromTyped(const QString& typed) {
    DomainEntry entry;
    QString text = typed.trimmed();
    // "news.example." names the same host; a second dot would be an empty part.
    const bool dotDropped = text.endsWith(u'.');
    if (dotDropped) text.chop(1);
    entry.expression = text;

    if (text.isEmpty()) {
        entry.refusal = QStringLiteral("Empty domains or IP addresses not permitted");
        return entry;
    }
    if (ipv4NetworkPattern().match(text).hasMatch() || isIPv6Address(text)) {
        entry.addressOrNetwork = true;
        return entry;
    }
    // A bare "*" would match every host, and as a locked row it could never be taken off the list again; "*."
    // names no host at all.
    if (text.contains(u'/') || text.contains(u'\\') || text.contains(u' ') || text == QStringLiteral("*") ||
        text == QStringLiteral("*.")) {
        entry.refusal = QStringLiteral("Only domains or IP addresses permitted");
        return entry;
    }
    if (text.indexOf(u'*', 1) >= 0) {
        entry.refusal = QStringLiteral("Wildcards are only permitted as the first character");
        return entry;
    }

    // A star entry keeps its star (and the dot after it); the name behind it is converted.
    const qsizetype prefixLength = text.startsWith(QStringLiteral("*.")) ? 2 : text.startsWith(u'*') ? 1 : 0;
    const QString prefix = text.left(prefixLength);
    const QString name = text.mid(prefixLength);
    auto ascii = toAscii(name);
    if (!ascii) {
        entry.refusal = QStringLiteral("Not a valid domain name");
        return entry;
    }
    // A full stop of another script at the end ("。") converts to the one trailing dot that may go; after a dropped
    // one, it is a second.
    if (ascii->text.endsWith(u'.')) {
        if (dotDropped)
            ascii->errors |= UIDNA_ERROR_EMPTY_LABEL;
        else
            ascii->text.chop(1);
    }
    entry.refusal = nameRefusal(name, *ascii);
    if (!entry.refusal.isEmpty()) return entry;

    entry.expression = prefix + ascii->text;
    if (!isAscii(name)) {
        // The name as it is read: the typed one with its letters mapped as the conversion maps them (case,
        // compatibility forms), so that two spellings of one name show alike.
        const auto shown = toUnicode(ascii->text);
        if (shown && shown->errors == 0 && prefix + shown->text != entry.expression) entry.title = prefix + shown->text;
    }
    return entry;
}

QString DomainEntry::shownForm(const std::string& expression, const std::string& title) {
    const QString stored = QString::fromStdString(expression);
    const QString titleText = QString::fromStdString(title);
    // Only names typed in another script get a title of this kind; a list of thousands is shown often, so the
    // check is the conversion alone, of a title kept as fromTyped made it.
    if (titleText.isEmpty() || isAscii(titleText)) return stored;
    const qsizetype prefixLength = titleText.startsWith(QStringLiteral("*.")) ? 2 : titleText.startsWith(u'*') ? 1 : 0;
    if (!stored.startsWith(QStringView(titleText).left(prefixLength))) return stored;
    const auto ascii = toAscii(titleText.mid(prefixLength));
    if (ascii && ascii->errors == 0 && QStringView(stored).mid(prefixLength) == ascii->text) return titleText;
    return stored;
}

} // namespace tw::app
