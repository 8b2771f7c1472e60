#pragma once

// Small string utilities shared by every program: digests as lower-case hex, standard Base64, and the
// user-perceived character at an offset. Texts are UTF-8; byte-oriented variants take and give raw bytes in
// a std::string / std::string_view. All functions are thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

/// The 16 bytes of the MD5 digest of the bytes.
std::array<std::uint8_t, 16> md5Bytes(std::string_view bytes);

/// MD5 of the UTF-8 bytes as 32 lower-case hex characters.
std::string md5(std::string_view text);

/// SHA-256 of the UTF-8 bytes as 64 lower-case hex characters.
std::string sha256(std::string_view text);

/// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks) of any bytes.
std::string base64(std::string_view bytes);

/// Base64 of a UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::string> base64Encoded(std::string_view text);

/// The bytes of a standard Base64 text. Strict: no white space or line breaks, every character from the
/// alphabet, the length a multiple of four with "=" padding only at the end, and unused bits of the last
/// character zero. Nothing for anything else; the empty text gives no bytes.
std::optional<std::string> base64DecodedBytes(std::string_view encoded);

/// base64DecodedBytes, and the decoded bytes must also be valid UTF-8.
std::optional<std::string> base64Decoded(std::string_view encoded);

/// A query value for a URL: every byte but the unreserved characters (A-Z, a-z, 0-9, "-", ".", "_", "~")
/// written as "%" and two upper-case hex digits, so "&", "=", "/", blanks and non-ASCII bytes cannot change
/// the query's meaning.
std::string percentEncoded(std::string_view text);

/// The text with A-Z turned into a-z and every other byte kept (country codes, host names).
std::string asciiLowercased(std::string_view text);

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

/// The user-perceived character (extended grapheme cluster) at the zero-based offset, as UTF-8. Nothing when
/// the offset is negative, not less than the number of characters, or the text is not valid UTF-8.
std::optional<std::string> characterAt(std::string_view text, std::int64_t offset);

} // namespace tw
