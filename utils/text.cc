/*
 * UTF-8 handling built on DecodeRune, which checks one sequence at a time. ValidUtf8 stops at the
 * first rejection. ReplaceInvalidUtf8 swaps each rejected byte for U+FFFD and moves on by one
 * byte. Quote escapes rejected bytes and the runes that IsUnprintable flags. The trimming and
 * digit helpers stand apart and return views into their input or values computed from it.
 */
#include "utils/text.h"

#include <cstring>

#include <fmt/format.h>

namespace siteagent::utils {
namespace {

// True for the characters that Quote writes as \u or \U escapes: C1
// controls, spaces other than the blank, formatting and private-use
// characters, non-characters and unassigned planes.
bool IsUnprintable(char32_t r) {
  // (r & 0xFFFE) == 0xFFFE matches any value whose low sixteen bits are FFFE or FFFF, in every
  // plane.
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x034F || (r >= 0x0600 && r <= 0x0605) ||
         r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x1680 || r == 0x180E ||
         (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
         r == 0x3000 || (r >= 0xD800 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE || r == 0x110BD ||
         (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// The top bit of each byte of a 64-bit word: none is set in ASCII text.
constexpr uint64_t kHighBits = 0x8080808080808080u;

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

size_t DecodeRune(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 and those above 0xF4 fall to the else and are rejected; min catches
  // the overlong forms that the lead byte alone cannot, such as three-byte encodings of values
  // below 0x800.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  // Example: E2 82 AC gives r = 0x02, then 0x82, then 0x20AC, which passes the 0x800 minimum, so
  // the result is 3.
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = r << 6 | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

bool ValidUtf8(std::string_view s) {
  char32_t rune = 0;
  size_t i = 0;
  while (i < s.size()) {
    // ASCII, the usual text, eight bytes at a time.
    if (uint64_t word = 0; i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = DecodeRune(s.substr(i), &rune);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t rune = 0;
  while (!s.empty()) {
    // A run of ASCII is copied as it is.
    size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii > 0) {
      out.append(s.substr(0, ascii));
      s.remove_prefix(ascii);
      continue;
    }
    // A rejected byte costs one replacement and one byte, so a three-byte surrogate gives three
    // replacements, because its continuation bytes are then rejected as lead bytes too; the output
    // holds only ASCII and decoded sequences.
    const size_t len = DecodeRune(s, &rune);
    if (len == 0) {
      out += kReplacement;
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, len));
      s.remove_prefix(len);
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\a': q += "\\a"; break;
        case '\b': q += "\\b"; break;
        case '\f': q += "\\f"; break;
        case '\n': q += "\\n"; break;
        case '\r': q += "\\r"; break;
        case '\t': q += "\\t"; break;
        case '\v': q += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            q += fmt::format("\\x{:02x}", c);
          } else {
            q.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t len = DecodeRune(s.substr(i), &rune);
    if (len == 0) {
      // Escapes only the lead byte c and advances one byte, so each byte of a bad sequence gets
      // its own escape.
      q += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (IsUnprintable(rune)) {
      // Four hex digits fit every rune below 0x10000; above that, eight are written.
      q += rune < 0x10000 ? fmt::format("\\u{:04x}", static_cast<uint32_t>(rune))
                            : fmt::format("\\U{:08x}", static_cast<uint32_t>(rune));
      i += len;
    } else {
      q.append(s.substr(i, len));
      i += len;
    }
  }
  q.push_back('"');
  return q;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return !s.empty();
}

std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (!IsDigits(s)) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Exact overflow test before value * 10 + digit: 1844674407370955161 followed by 5 gives
    // UINT64_MAX, and followed by 6 it would exceed it, so nothing is returned.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace siteagent::utils
