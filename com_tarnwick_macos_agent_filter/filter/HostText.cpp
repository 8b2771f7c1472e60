/*
 * Compares and splits UTF-8 text by user-perceived character, with ICU doing the normalising and
 * the breaking. The suffix and substring tests answer pure ASCII input with a byte search; other
 * input is composed to NFC first, searched as bytes, and a hit counts only when its ends fall on
 * character boundaries. The views from characters() point into the text passed in, so that text
 * must outlive them.
 */
#include "com_tarnwick_macos_agent_filter/filter/HostText.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/utext.h>

#include <memory>

namespace tw::hosttext {

std::string nfc(std::string_view text) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(err);
    // Without a normaliser the bytes come back unchanged, so callers then compare the text as it
    // was given.
    if (U_FAILURE(err) || normalizer == nullptr) {
        return std::string(text);
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, err);
    if (U_FAILURE(err)) {
        return std::string(text);
    }
    return out;
}

namespace {

// Making a break iterator costs microseconds; each thread keeps its own.
icu::BreakIterator* characterIterator() {
    // An iterator holds its current text and position, so threads cannot share one. A failed
    // creation is kept as null, and that thread then uses the code point fallback for good.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
        if (U_FAILURE(err)) {
            it.reset();
        }
        return it;
    }();
    return iterator.get();
}

} // namespace

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) {
        return out;
    }
    icu::BreakIterator* it = characterIterator();
    UErrorCode err = U_ZERO_ERROR;
    UText* ut = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &err) : nullptr;
    if (it == nullptr || U_FAILURE(err) || ut == nullptr) {
        // Without ICU's help fall back to code points: still a sound split of valid UTF-8.
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t len = 1;
            const auto lead = static_cast<unsigned char>(text[i]);
            // The lead byte gives the sequence length: 0xE2 starts a piece of 3 bytes. ASCII and
            // stray continuation bytes count as 1, so the loop moves on in ill-formed text too.
            if (lead >= 0xF0)
                len = 4;
            else if (lead >= 0xE0)
                len = 3;
            else if (lead >= 0xC0)
                len = 2;
            len = std::min(len, text.size() - i);
            out.push_back(text.substr(i, len));
            i += len;
        }
        if (ut) utext_close(ut);
        return out;
    }
    it->setText(ut, err);
    int32_t start = it->first();
    // Positions over a UTF-8 UText are byte offsets, so they cut the text directly: "e" followed
    // by U+0301 is 1 + 2 bytes and comes out as one piece of 3.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    // Detach the iterator from the text before the text goes away.
    UText* empty = utext_openUTF8(nullptr, "", 0, &err);
    if (empty) {
        it->setText(empty, err);
    }
    utext_close(ut);
    if (empty) utext_close(empty);
    return out;
}

namespace {

/// Whether byte offset `at` of the text is the start or end of one of its characters.
bool isBoundary(const std::vector<std::string_view>& chars, std::string_view text, std::size_t at) {
    if (at == 0 || at == text.size()) {
        return true;
    }
    // The pieces must be views into `text` itself and in its order. The first one starting past
    // `at` shows that `at` lies inside the piece before.
    for (std::string_view c : chars) {
        const auto start = static_cast<std::size_t>(c.data() - text.data());
        if (start == at) {
            return true;
        }
        if (start > at) {
            return false;
        }
    }
    return false;
}

} // namespace

bool hasSuffixText(std::string_view text, std::string_view suffix) {
    if (isAscii(text) && isAscii(suffix)) {
        return text.ends_with(suffix);
    }
    const std::string t = nfc(text);
    const std::string s = nfc(suffix);
    if (!std::string_view(t).ends_with(s)) {
        return false;
    }
    // Only the start needs testing, as the suffix ends where the text ends. For "x" + U+0301 and
    // the suffix U+0301 the bytes match at offset 1, inside the single character, so the answer is
    // false.
    return isBoundary(characters(t), t, t.size() - s.size());
}

bool containsText(std::string_view text, std::string_view part) {
    if (isAscii(text) && isAscii(part)) {
        return text.find(part) != std::string_view::npos;
    }
    const std::string t = nfc(text);
    const std::string p = nfc(part);
    std::vector<std::string_view> chars;
    bool split = false;
    // The search goes on one byte after a rejected hit, since a later one may cover whole
    // characters. The text is split at the first hit only, so a miss costs no split.
    for (std::size_t at = t.find(p); at != std::string::npos; at = t.find(p, at + 1)) {
        if (!split) {
            chars = characters(t);
            split = true;
        }
        if (isBoundary(chars, t, at) && isBoundary(chars, t, at + p.size())) {
            return true;
        }
    }
    return false;
}

} // namespace tw::hosttext
