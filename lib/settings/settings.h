// Setting: a flat key/value settings store. It gathers every environment
// variable named HARBROOK_<key> (the key keeps its case) and then every
// "key: value" line of a plain configuration file (a later line beats an
// earlier one and the environment), and hands the values out as text,
// integer or boolean. Every value the store puts in is a text.
//
// File lines: a line whose first byte is "#" is a comment; a line without a
// colon is skipped; the first colon splits key from value; blanks and tabs
// (nothing else: a carriage return stays) are trimmed from both; one pair of
// enclosing double quotes is removed from the value. A missing, unreadable
// or directory configuration path is skipped silently.
//
// Thread-compatible: build and read a Setting on one thread (or share it
// read-only).
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace siteagent::settings {

class Setting {
 public:
  Setting() = default;

  // Fills *dest from the value of key; nothing happens when the key is
  // missing or dest is null. Integers: an optional sign and decimal digits,
  // anything else stores 0, a number beyond the range stores the nearest
  // limit. Booleans: true exactly for "true" and "1". Texts: the text.
  // Always returns an empty error.
  errors::Error Unmarshal(const std::string& key, int64_t* dest) const;
  errors::Error Unmarshal(const std::string& key, bool* dest) const;
  errors::Error Unmarshal(const std::string& key, std::string* dest) const;
  // Any other kind of destination (a record included) is left unchanged.
  template <typename T>
  errors::Error Unmarshal(const std::string& /*key*/, T* /*dest*/) const {
    return {};
  }

  // The stored value (a std::string) or default_val.
  std::any Get(const std::string& key, std::any default_val) const;
  // The stored text or default_val.
  std::string GetString(const std::string& key, std::string default_val) const;
  // The stored text as a decimal integer in range, else default_val.
  int64_t GetInt(const std::string& key, int64_t default_val) const;
  // default_val for a missing key; otherwise true exactly for "true" and "1".
  bool GetBool(const std::string& key, bool default_val) const;

 private:
  friend errors::Error New(const std::string& config_path, const std::vector<std::string>& env,
                           Setting* setting);
  const std::string* Find(const std::string& key) const;

  std::map<std::string, std::string> values_;  // keys compare byte for byte
};

// A store from the process environment and the file at config_path. The
// error is always empty.
errors::Error New(const std::string& config_path, Setting* setting);

// The same from the given environment entries ("NAME=value").
errors::Error New(const std::string& config_path, const std::vector<std::string>& env,
                  Setting* setting);

// The process environment as a list of "NAME=value" entries, in order.
std::vector<std::string> Environ();

}  // namespace siteagent::settings
