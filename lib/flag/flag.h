// A small command-line flag parser: boolean and text flags, single or double
// dash, "-name=value" and (for text flags) "-name value". Parsing stops at
// the first argument that is not a flag, or after "--"; a lone "-" is not a
// flag. "-h", "-help" and "--help" ask for the usage text. Written by hand
// because operators' tooling reads the usage text and complaint lines byte
// for byte:
//   flag provided but not defined: -x
//   flag needs an argument: -c
//   bad flag syntax: ---x
//   invalid boolean value "yes" for -v: parse error
// each followed by the usage text.
// Thread-compatible: build and parse a FlagSet on one thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace siteagent::flag {

enum class ParseResult {
  kOk,     // every flag parsed; Args() holds what is left
  kHelp,   // -h / -help given: the diagnostics hold the usage text
  kError,  // the diagnostics hold the complaint line and the usage text
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag and sets *target to its default. The targets must
  // outlive the FlagSet.
  void Bool(const std::string& name, bool* target, bool default_value, std::string help);
  void String(const std::string& name, std::string* target, std::string default_value,
              std::string help);

  // Parses `args` (the arguments after the program name). Anything meant for
  // standard error (usage text, complaint line) is stored in *diagnostics.
  ParseResult Parse(const std::vector<std::string>& args, std::string* diagnostics);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

  // Parses argv[1..argc); on help writes the usage text to standard error and
  // exits with status 0, on a bad command line writes the complaint and usage
  // and exits with status 2.
  void ParseOrExit(int argc, char** argv);

 private:
  struct Flag {
    bool is_bool = false;
    bool* bool_target = nullptr;
    std::string* string_target = nullptr;
    std::string default_text;  // "true"/"false" for booleans
    std::string help;
  };

  // Parses one argument at args[*i]; false when parsing stops (result in *result).
  bool ParseOne(const std::vector<std::string>& args, size_t* i, ParseResult* result,
                std::string* diagnostics);
  ParseResult Fail(const std::string& complaint, std::string* diagnostics) const;

  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::vector<std::string> rest_;
};

// Reads a boolean flag value: 1, t, T, TRUE, true, True, 0, f, F, FALSE,
// false, False. False for any other text.
bool ParseBool(std::string_view s, bool* value);

}  // namespace siteagent::flag
