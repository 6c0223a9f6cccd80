/*
 * Implements a hand-written flag parser. Registration stores each flag in a name-sorted map that
 * points at a caller's variable, and writes the default into that variable immediately. Parse
 * clears its outputs, then calls ParseOne repeatedly. Each call consumes one argument, or two for
 * "-name value", and returns false once parsing stops. Only a kOk result fills rest_. Fail and the
 * help path put text in the diagnostics, which ParseOrExit writes out before exiting.
 */
#include "lib/flag/flag.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "utils/fd.h"
#include "utils/text.h"

namespace siteagent::flag {
namespace {

// The text after "invalid boolean value %q for -%s: ".
constexpr std::string_view kBoolParseError = "parse error";

}  // namespace

bool ParseBool(std::string_view s, bool* value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    // The comma expression stores the value and then returns true. *value is touched only on a
    // match.
    if (s == t) return *value = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return *value = false, true;
  }
  return false;
}

void FlagSet::Bool(const std::string& name, bool* target, bool default_value, std::string help) {
  *target = default_value;
  Flag f;
  f.is_bool = true;
  f.bool_target = target;
  f.default_text = default_value ? "true" : "false";
  f.help = std::move(help);
  // Registering a name again replaces its entry in the map.
  flags_[name] = std::move(f);
}

void FlagSet::String(const std::string& name, std::string* target, std::string default_value,
                     std::string help) {
  *target = default_value;
  Flag f;
  f.string_target = target;
  f.default_text = std::move(default_value);
  f.help = std::move(help);
  flags_[name] = std::move(f);
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string entry = "  -" + name;
    if (!f.is_bool) entry += " string";
    // A short entry keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.help) {
      entry += c;
      // Each embedded newline in the help starts a continuation line with the same indentation.
      if (c == '\n') entry += "    \t";
    }
    if (f.is_bool) {
      // A boolean shows its default only when true. A text default is quoted and is left out when
      // empty.
      if (f.default_text != "false") entry += fmt::format(" (default {})", f.default_text);
    } else if (!f.default_text.empty()) {
      entry += fmt::format(" (default {})", utils::Quote(f.default_text));
    }
    out += entry + "\n";
  }
  return out;
}

ParseResult FlagSet::Fail(const std::string& complaint, std::string* diagnostics) const {
  *diagnostics = complaint + "\n" + Usage();
  return ParseResult::kError;
}

bool FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i, ParseResult* result,
                       std::string* diagnostics) {
  *result = ParseResult::kOk;
  if (*i >= args.size()) return false;
  const std::string& s = args[*i];
  // An empty string, a lone "-" or any word not starting with a dash stops parsing without being
  // consumed, so it stays in Args().
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      // "--" is consumed, so it does not appear in Args().
      ++*i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // "---x" leaves the name "-x" and "-=x" leaves "=x"; both are rejected here.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *result = Fail("bad flag syntax: " + s, diagnostics);
    return false;
  }
  ++*i;
  bool has_value = false;
  std::string value;
  // Splits at the first '=', so "--c=x=y" gives c the value "x=y".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only when no flag of that name is registered, and any "=value" is
    // ignored, so "-help=x" still asks for help.
    if (name == "help" || name == "h") {
      *diagnostics = Usage();
      *result = ParseResult::kHelp;
      return false;
    }
    *result = Fail("flag provided but not defined: -" + name, diagnostics);
    return false;
  }
  Flag& f = it->second;
  if (f.is_bool) {
    // A bare boolean means true and never takes the next argument as its value.
    bool v = true;
    if (has_value && !ParseBool(value, &v)) {
      *result = Fail(fmt::format("invalid boolean value {} for -{}: {}", utils::Quote(value), name,
                                 kBoolParseError),
                     diagnostics);
      return false;
    }
    *f.bool_target = v;
    return true;
  }
  // The next argument is taken even when it starts with a dash, so "-c -v" sets c to "-v".
  if (!has_value && *i < args.size()) {
    value = args[*i];
    has_value = true;
    ++*i;
  }
  if (!has_value) {
    *result = Fail("flag needs an argument: -" + name, diagnostics);
    return false;
  }
  *f.string_target = value;
  return true;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args, std::string* diagnostics) {
  diagnostics->clear();
  rest_.clear();
  size_t i = 0;
  ParseResult result = ParseResult::kOk;
  while (ParseOne(args, &i, &result, diagnostics)) {
  }
  // On kHelp or kError, rest_ stays empty.
  if (result == ParseResult::kOk) rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return result;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  // Skips argv[0], the program name.
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  std::string diagnostics;
  ParseResult result = Parse(args, &diagnostics);
  if (result == ParseResult::kOk) return;
  (void)utils::WriteFull(STDERR_FILENO, diagnostics);
  // Help exits 0; a complaint exits 2.
  std::exit(result == ParseResult::kHelp ? 0 : 2);
}

}  // namespace siteagent::flag
