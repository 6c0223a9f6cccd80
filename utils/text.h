// Text helpers of the base layer: UTF-8 decoding (strict, or replacing
// invalid bytes with U+FFFD), quoting for messages, trimming, and ASCII
// digits. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace siteagent::utils {

// The length of the well-formed UTF-8 sequence at the start of s (1 for an
// ASCII byte) with its code point in *rune; 0, and *rune untouched, when s
// is empty or does not start with one (overlong forms, surrogates and code
// points above U+10FFFF are not well-formed).
size_t DecodeRune(std::string_view s, char32_t* rune);

// Strict mode: true when all of s is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// Replacing mode: s with every byte that does not start a well-formed
// sequence replaced by U+FFFD (one replacement per bad byte); valid text is
// copied unchanged.
std::string ReplaceInvalidUtf8(std::string_view s);

// s in double quotes with escapes, the way the management server and Go's
// %q print values: \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes
// and for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for invisible or
// formatting characters; printable UTF-8 is kept.
std::string Quote(std::string_view s);

// s without ASCII white space (blank, \t, \n, \v, \f, \r) at either end.
std::string_view TrimSpace(std::string_view s);

// s without blanks and tabs at either end; other white space stays.
std::string_view TrimBlanks(std::string_view s);

// ASCII digits only: no sign, no blank, no locale.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The value of a hexadecimal digit (either case); -1 when c is none.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// True when s is one or more decimal digits.
bool IsDigits(std::string_view s);
// The value of s when it is one or more decimal digits and fits in 64
// bits; nothing otherwise.
std::optional<uint64_t> ParseDigits(std::string_view s);

}  // namespace siteagent::utils
