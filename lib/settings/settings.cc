/*
 * Builds a Setting from two sources, HARBROOK_-prefixed environment entries first and then the
 * "key: value" lines of a configuration file, all written into one map so a later write replaces
 * an earlier one. Every getter and Unmarshal overload goes through Find; the integer ones share
 * ParseInt and the boolean ones share TruthText. They differ only in what a missing key or an
 * unparsable integer yields.
 */
#include "lib/settings/settings.h"

#include <sys/stat.h>

#include <charconv>
#include <limits>

#include "utils/file.h"
#include "utils/text.h"

extern char** environ;

namespace siteagent::settings {
namespace {

constexpr std::string_view kEnvPrefix = "HARBROOK_";

// The content split at every line feed; no empty line after a final one.
std::vector<std::string_view> SplitLines(std::string_view content) {
  // For "a\n\nb\n" the result is "a", "", "b": inner empty lines stay, and the loop ends once the
  // final line feed is consumed.
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(content);
      break;
    }
    lines.push_back(content.substr(0, nl));
    content.remove_prefix(nl + 1);
  }
  return lines;
}

enum class IntParse { kOk, kSyntax, kRange };

// An optional "+" or "-" and decimal digits. On a range error *value is the
// nearest limit.
IntParse ParseInt(std::string_view s, int64_t* value) {
  *value = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntParse::kSyntax;
  for (char c : s) {
    if (c < '0' || c > '9') return IntParse::kSyntax;
  }
  // Every byte is a digit by now, so from_chars reads the whole text. It reports overflow only
  // past 64 bits, and the limit check catches the rest.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The negative limit is one above the positive: 9223372036854775808 passes only after a minus
  // sign, and it becomes the minimum.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    *value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return IntParse::kRange;
  }
  // magnitude <= 2^63 here; negating in unsigned arithmetic avoids overflow.
  *value = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return IntParse::kOk;
}

// Exact, case-sensitive match: "True", "yes" and "false" all give false.
bool TruthText(const std::string& s) { return s == "true" || s == "1"; }

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

errors::Error New(const std::string& config_path, Setting* setting) {
  return New(config_path, Environ(), setting);
}

errors::Error New(const std::string& config_path, const std::vector<std::string>& env,
                  Setting* setting) {
  Setting s;
  // Entries are applied in list order, so of two entries with the same name the later one wins.
  for (const std::string& entry : env) {
    // An entry without "=" takes its whole text as the name and an empty value.
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    // The name must be strictly longer than the prefix, so "HARBROOK_" alone adds nothing. The
    // prefix match is case-sensitive.
    if (name.size() > kEnvPrefix.size() && name.starts_with(kEnvPrefix)) {
      s.values_[std::string(name.substr(kEnvPrefix.size()))] = std::string(value);
    }
  }

  struct stat st {};
  std::string content;
  // A path that stat rejects or ReadFile cannot read leaves only the environment values, and still
  // no error is returned.
  if (::stat(config_path.c_str(), &st) == 0 && utils::ReadFile(config_path, &content).ok()) {
    for (std::string_view line : SplitLines(content)) {
      // Only a "#" in the first byte marks a comment; "  # x: y" is read with the key "# x".
      if (line.empty() || line[0] == '#') continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = utils::TrimBlanks(line.substr(0, colon));
      std::string_view value = utils::TrimBlanks(line.substr(colon + 1));
      // The size check keeps a lone quote as the value. Only the outer pair goes, so `""x""` gives
      // `"x"`.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      s.values_[std::string(key)] = std::string(value);
    }
  }
  *setting = std::move(s);
  return {};
}

const std::string* Setting::Find(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

errors::Error Setting::Unmarshal(const std::string& key, int64_t* dest) const {
  const std::string* v = Find(key);
  if (v == nullptr || dest == nullptr) return {};
  int64_t n = 0;
  ParseInt(*v, &n);  // 0 for a syntax error, the nearest limit for a range error
  *dest = n;
  return {};
}

errors::Error Setting::Unmarshal(const std::string& key, bool* dest) const {
  const std::string* v = Find(key);
  if (v == nullptr || dest == nullptr) return {};
  *dest = TruthText(*v);
  return {};
}

errors::Error Setting::Unmarshal(const std::string& key, std::string* dest) const {
  const std::string* v = Find(key);
  if (v == nullptr || dest == nullptr) return {};
  *dest = *v;
  return {};
}

std::any Setting::Get(const std::string& key, std::any default_val) const {
  const std::string* v = Find(key);
  // The stored text comes back as a std::string even when default_val holds another type.
  return v == nullptr ? default_val : std::any(*v);
}

std::string Setting::GetString(const std::string& key, std::string default_val) const {
  const std::string* v = Find(key);
  return v == nullptr ? default_val : *v;
}

int64_t Setting::GetInt(const std::string& key, int64_t default_val) const {
  const std::string* v = Find(key);
  int64_t n = 0;
  // Unlike Unmarshal, any parse failure, whether syntax or range, gives the default.
  if (v == nullptr || ParseInt(*v, &n) != IntParse::kOk) return default_val;
  return n;
}

bool Setting::GetBool(const std::string& key, bool default_val) const {
  const std::string* v = Find(key);
  return v == nullptr ? default_val : TruthText(*v);
}

}  // namespace siteagent::settings
