#include "shared/ParserBase.h"

namespace tw {
namespace {

// Decodes the code point that starts at `i`; 0 bytes when the sequence is not valid UTF-8.
std::size_t decodeForward(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : c & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    return len;
}

// Decodes the code point that ends just before `end`; 0 bytes when not valid UTF-8.
std::size_t decodeBackward(std::string_view s, std::size_t end, char32_t& cp) {
    std::size_t start = end;
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xc0) != 0x80) break;
    }
    std::size_t len = decodeForward(s, start, cp);
    return start + len == end ? len : 0;
}

// White space and line breaks: the Unicode space separators (Zs), line and paragraph separators (Zl, Zp),
// the control characters TAB..CR and NEL.
bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

} // namespace

void ParserBase::didStartElement(XMLParser&, std::string_view elementName, const XMLAttributes& attributes) {
    currentElement.assign(elementName);
    currentAttribute = attributes.toMap();
}

void ParserBase::didEndElement(XMLParser&, std::string_view) {}

void ParserBase::parserFoundCharacters(XMLParser&, std::string_view characters) {
    foundCharacters.append(characters);
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    char32_t cp = 0;
    while (begin < end) {
        std::size_t n = decodeForward(text, begin, cp);
        if (n == 0 || !isWhitespaceOrNewline(cp)) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = decodeBackward(text, end, cp);
        if (n == 0 || !isWhitespaceOrNewline(cp)) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

} // namespace tw
