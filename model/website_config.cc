#include "model/website_config.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "model/website_list.h"
#include "utils/text.h"

namespace siteagent::model {

namespace {

using utils::HexValue;
using utils::IsDigit;

// The decoders stream the document through nlohmann's SAX interface: keys
// arrive in document order (so the later of two keys for one field wins),
// and a float's literal text is still at hand for the error message.

enum class Kind { kInt64, kString, kBool, kStringList };

enum class Field {
  kNone,
  kId,
  kServerNames,
  kPorts,
  kUpstreams,
  kCertFilename,
  kKeyFilename,
  kRateLimitEnabled,
  kRateLimitRPS,
  kRateLimitBurst,
  kRateLimitAction,
  kChallengeEnabled,
};

struct FieldInfo {
  std::string_view key;  // the JSON key, lower case
  Field field;
  Kind kind;
};

constexpr std::array<FieldInfo, 11> kFields{{
    {"id", Field::kId, Kind::kInt64},
    {"server_names", Field::kServerNames, Kind::kStringList},
    {"ports", Field::kPorts, Kind::kStringList},
    {"upstreams", Field::kUpstreams, Kind::kStringList},
    {"cert_filename", Field::kCertFilename, Kind::kString},
    {"key_filename", Field::kKeyFilename, Kind::kString},
    {"rate_limit_enabled", Field::kRateLimitEnabled, Kind::kBool},
    {"rate_limit_rps", Field::kRateLimitRPS, Kind::kInt64},
    {"rate_limit_burst", Field::kRateLimitBurst, Kind::kInt64},
    {"rate_limit_action", Field::kRateLimitAction, Kind::kString},
    {"challenge_enabled", Field::kChallengeEnabled, Kind::kBool},
}};

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kInt64:
      return "int64";
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kStringList:
      return "[]string";
  }
  return "";
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `key` equals the lower-case ASCII `name` regardless of letter
// case. Besides ASCII, the two non-ASCII letters whose case folding reaches
// an ASCII letter count as well: KELVIN SIGN (U+212A) as "k" and LATIN SMALL
// LETTER LONG S (U+017F) as "s".
bool EqualFold(std::string_view name, std::string_view key) {
  size_t j = 0;
  for (char n : name) {
    if (j >= key.size()) return false;
    const char upper = AsciiUpper(n);
    if (AsciiUpper(key[j]) == upper) {
      ++j;
    } else if (upper == 'K' && key.substr(j, 3) == "\xE2\x84\xAA") {
      j += 3;
    } else if (upper == 'S' && key.substr(j, 2) == "\xC5\xBF") {
      j += 2;
    } else {
      return false;
    }
  }
  return j == key.size();
}

const FieldInfo* LookupField(std::string_view key) {
  for (const FieldInfo& f : kFields) {
    if (f.key == key) return &f;
  }
  for (const FieldInfo& f : kFields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Odd text. The decoder the records are described with takes any text in a
// string and skips the value of an unknown key whatever it holds; nlohmann
// refuses invalid UTF-8, lone surrogate escapes and numbers beyond a double.
// Before parsing, the input is mended so that nlohmann reads what that
// decoder would: every invalid UTF-8 byte becomes U+FFFD, every lone
// surrogate escape "\uD800" becomes "\uFFFD", and every number literal too
// large for a double is replaced by a finite one of the same length, its
// original text kept for the error message of a field that cannot take it.

// The code unit of a "\uXXXX" escape at text[i], or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Whether `t` is a whole JSON number.
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !IsDigit(t[i])) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i >= t.size() || !IsDigit(t[i])) return false;
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !IsDigit(t[i])) return false;
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  return i == t.size();
}

// Whether nlohmann reads the number literal `t` as a float: it has a
// fraction or an exponent, or it is an integer beyond 64 bits.
bool ReadAsFloat(std::string_view t) {
  if (t.find_first_of(".eE") != std::string_view::npos) return true;
  if (t.front() == '-') {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec != std::errc();
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec != std::errc();
}

struct MendedInput {
  // The text to parse: the input itself, or `copy` once something in it
  // had to be mended (a payload is not copied only to be read).
  std::string_view view;
  std::string copy;
  bool copied = false;
  std::string_view text() const { return copied ? std::string_view(copy) : view; }
  // The float literals (by their place among the document's floats, from 0)
  // too large for a double, as they were written.
  std::map<size_t, std::string> overflowing;
};

MendedInput Mend(std::string_view input) {
  MendedInput m;
  m.view = input;
  if (!utils::ValidUtf8(input)) {
    m.copy = utils::ReplaceInvalidUtf8(input);
    m.copied = true;
  }
  std::string_view t = m.text();
  // Every replacement keeps the text's length, so positions stay valid.
  auto replace = [&](size_t at, size_t n, std::string_view with) {
    if (!m.copied) {
      m.copy.assign(m.view);
      m.copied = true;
    }
    m.copy.replace(at, n, with);
    t = m.copy;
  };
  size_t floats = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (const int unit = EscapedUnit(t, i); unit >= 0xD800 && unit <= 0xDFFF) {
        const int next = EscapedUnit(t, i + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          i += 12;  // a valid pair
        } else {
          replace(i + 2, 4, "fffd");
          i += 6;
        }
      } else {
        i += 2;  // any other escape: the parser judges it
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && !IsDigit(c)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < t.size() && (IsDigit(t[end]) || t[end] == '-' || t[end] == '+' || t[end] == '.' ||
                              t[end] == 'e' || t[end] == 'E')) {
      ++end;
    }
    const std::string_view literal = t.substr(i, end - i);
    if (IsJsonNumber(literal) && ReadAsFloat(literal)) {
      const std::string copy(literal);
      if (std::isinf(std::strtod(copy.c_str(), nullptr))) {
        m.overflowing[floats] = copy;
        replace(i, copy.size(), "0." + std::string(copy.size() - 2, '0'));
      }
      ++floats;
    }
    i = end;
  }
  return m;
}


enum class Target { kRecord, kRecordList, kIdList };

constexpr std::string_view kRecordType = "model.WebsiteConfig";

// A parse error text without nlohmann's "[json.exception.<kind>.<n>] " tag.
std::string SyntaxErrorText(const std::string& what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return fmt::format("json: {}", text);
}

class Decoder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  Decoder(Target target, WebsiteConfig* record, WebsiteList* records, std::vector<uint64_t>* ids)
      : target_(target),
        record_depth_(target == Target::kRecord ? 1 : 2),
        out_record_(record),
        records_(records),
        ids_(ids) {}

  errors::Error Run(std::string_view input) {
    mended_ = Mend(input);
    try {
      const std::string_view text = mended_.text();
      json::sax_parse(text.data(), text.data() + text.size(), this);
    } catch (const std::exception& e) {
      return errors::New(SyntaxErrorText(e.what()));
    }
    if (!syntax_error_.empty()) return errors::New(std::move(syntax_error_));
    if (!type_error_.empty()) return errors::New(std::move(type_error_));
    return {};
  }

  // A JSON value of the scalar kinds, as the callbacks see it.
  struct Scalar {
    enum Type { kNull, kBool, kInteger, kUnsigned, kFloat, kString } type;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsigned_value = 0;
    const std::string* text = nullptr;  // string value, or a float's literal
  };

  bool null() { return OnScalar({.type = Scalar::kNull}); }
  bool boolean(bool v) { return OnScalar({.type = Scalar::kBool, .boolean = v}); }
  bool number_integer(number_integer_t v) { return OnScalar({.type = Scalar::kInteger, .integer = v}); }
  bool number_unsigned(number_unsigned_t v) {
    return OnScalar({.type = Scalar::kUnsigned, .unsigned_value = v});
  }
  bool number_float(number_float_t /*v*/, const string_t& literal) {
    auto overflowing = mended_.overflowing.find(floats_++);
    if (overflowing != mended_.overflowing.end()) return OnScalar({.type = Scalar::kFloat, .text = &overflowing->second});
    return OnScalar({.type = Scalar::kFloat, .text = &literal});
  }
  bool string(string_t& v) { return OnScalar({.type = Scalar::kString, .text = &v}); }
  bool binary(binary_t& /*v*/) { return true; }  // never produced by the JSON reader

  bool start_object(std::size_t /*elements*/) { return OnStart(/*object=*/true); }
  bool end_object() { return OnEnd(); }
  bool start_array(std::size_t /*elements*/) { return OnStart(/*object=*/false); }
  bool end_array() { return OnEnd(); }

  bool key(string_t& k) {
    if (!Active()) return true;
    field_ = LookupField(k);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    syntax_error_ = SyntaxErrorText(ex.what());
    return false;
  }

 private:
  // Decoding goes on only until the first type error; after it, the parser
  // still reads to the end so that a syntax error anywhere takes precedence.
  bool Active() const { return type_error_.empty() && !skipping_; }

  void TypeError(std::string_view what, std::string_view into) {
    type_error_ = fmt::format("json: cannot unmarshal {} into {}", what, into);
  }
  void FieldError(std::string_view what, std::string_view type) {
    TypeError(what, fmt::format("field \"{}\" of type {}", field_->key, type));
  }

  static std::string_view ValueName(const Scalar& v) {
    switch (v.type) {
      case Scalar::kNull:
        return "null";
      case Scalar::kBool:
        return "bool";
      case Scalar::kString:
        return "string";
      default:
        return "number";
    }
  }

  // "number <literal>" for a number that does not fit an integer type.
  static std::string NumberText(const Scalar& v) {
    switch (v.type) {
      case Scalar::kInteger:
        // nlohmann gives "-0" as the signed integer 0 (a plain 0 arrives unsigned).
        return v.integer == 0 ? "number -0" : fmt::format("number {}", v.integer);
      case Scalar::kUnsigned:
        return fmt::format("number {}", v.unsigned_value);
      case Scalar::kFloat:
        return fmt::format("number {}", *v.text);
      default:
        return std::string(ValueName(v));
    }
  }

  bool OnScalar(const Scalar& v) {
    if (!Active()) return true;
    if (depth_ == 0) return OnTopScalar(v);
    if (target_ == Target::kIdList) return OnId(v);
    if (target_ == Target::kRecordList && depth_ == 1) {
      if (v.type == Scalar::kNull) {
        AddRecord(WebsiteConfig{});
      } else {
        TypeError(ValueName(v), fmt::format("array element of type {}", kRecordType));
      }
      return true;
    }
    if (depth_ == record_depth_) return OnFieldValue(v);
    // depth_ == record_depth_ + 1: an element of a string list.
    if (v.type == Scalar::kString) {
      list_->push_back(*v.text);
    } else if (v.type == Scalar::kNull) {
      list_->emplace_back();  // null leaves the element's zero value
    } else {
      FieldError(ValueName(v), "string");
    }
    return true;
  }

  bool OnTopScalar(const Scalar& v) {
    switch (target_) {
      case Target::kRecord:
        // null leaves the record's zero value, as for every other field.
        if (v.type != Scalar::kNull) TypeError(ValueName(v), fmt::format("value of type {}", kRecordType));
        break;
      case Target::kRecordList:
        if (v.type != Scalar::kNull) TypeError(ValueName(v), fmt::format("value of type []{}", kRecordType));
        break;
      case Target::kIdList:
        if (v.type != Scalar::kNull) TypeError(ValueName(v), "value of type []uint64");
        break;
    }
    return true;
  }

  bool OnId(const Scalar& v) {
    switch (v.type) {
      case Scalar::kNull:
        ids_->push_back(0);
        break;
      case Scalar::kUnsigned:
        ids_->push_back(v.unsigned_value);
        break;
      case Scalar::kInteger:  // negative, or "-0"
      case Scalar::kFloat:
        TypeError(NumberText(v), "array element of type uint64");
        break;
      default:
        TypeError(ValueName(v), "array element of type uint64");
        break;
    }
    return true;
  }

  bool OnFieldValue(const Scalar& v) {
    if (field_ == nullptr) return true;  // unknown key
    if (v.type == Scalar::kNull) {
      // null empties a list and leaves any other field as it is.
      if (field_->kind == Kind::kStringList) ListField()->clear();
      return true;
    }
    switch (field_->kind) {
      case Kind::kInt64: {
        int64_t* dst = Int64Field();
        if (v.type == Scalar::kInteger) {
          *dst = v.integer;
        } else if (v.type == Scalar::kUnsigned &&
                   v.unsigned_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          *dst = static_cast<int64_t>(v.unsigned_value);
        } else {
          FieldError(NumberText(v), "int64");
        }
        break;
      }
      case Kind::kString:
        if (v.type == Scalar::kString) {
          *StringField() = *v.text;
        } else {
          FieldError(ValueName(v), "string");
        }
        break;
      case Kind::kBool:
        if (v.type == Scalar::kBool) {
          *BoolField() = v.boolean;
        } else {
          FieldError(ValueName(v), "bool");
        }
        break;
      case Kind::kStringList:
        FieldError(ValueName(v), "[]string");
        break;
    }
    return true;
  }

  bool OnStart(bool object) {
    if (!type_error_.empty()) return true;
    if (skipping_) {
      ++depth_;
      return true;
    }
    const std::string_view what = object ? "object" : "array";
    if (depth_ == 0) {
      if (target_ == Target::kRecord) {
        if (!object) TypeError(what, fmt::format("value of type {}", kRecordType));
        record_ = out_record_;
      } else if (object) {
        TypeError(what, fmt::format("value of type []{}",
                                    target_ == Target::kIdList ? "uint64" : kRecordType));
      }
      ++depth_;
      return true;
    }
    if (target_ == Target::kIdList) {
      TypeError(what, "array element of type uint64");
      return true;
    }
    if (target_ == Target::kRecordList && depth_ == 1) {
      if (!object) {
        TypeError(what, fmt::format("array element of type {}", kRecordType));
        return true;
      }
      scratch_ = WebsiteConfig{};
      record_ = &scratch_;
      ++depth_;
      return true;
    }
    if (depth_ == record_depth_) {
      if (field_ == nullptr) {  // the value of an unknown key: skipped whole
        skipping_ = true;
        skip_base_ = depth_;
        ++depth_;
        return true;
      }
      if (object || field_->kind != Kind::kStringList) {
        FieldError(what, KindName(field_->kind));
        return true;
      }
      // A list is replaced, not appended to, when its key comes again.
      list_ = ListField();
      list_->clear();
      ++depth_;
      return true;
    }
    // A container inside a string list.
    FieldError(what, "string");
    return true;
  }

  bool OnEnd() {
    if (!type_error_.empty()) return true;
    --depth_;
    if (skipping_ && depth_ == skip_base_) {
      skipping_ = false;
    } else if (!skipping_ && target_ == Target::kRecordList && depth_ == 1) {
      AddRecord(scratch_);  // the end of a record
    }
    return true;
  }

  void AddRecord(const WebsiteConfig& record) {
    if (errors::Error err = records_->push_back(record)) type_error_ = err.message();
  }

  int64_t* Int64Field() {
    switch (field_->field) {
      case Field::kId:
        return &record_->Id;
      case Field::kRateLimitRPS:
        return &record_->RateLimitRPS;
      default:
        return &record_->RateLimitBurst;
    }
  }
  std::string* StringField() {
    switch (field_->field) {
      case Field::kCertFilename:
        return &record_->CertFilename;
      case Field::kKeyFilename:
        return &record_->KeyFilename;
      default:
        return &record_->RateLimitAction;
    }
  }
  bool* BoolField() {
    return field_->field == Field::kRateLimitEnabled ? &record_->RateLimitEnabled
                                                     : &record_->ChallengeEnabled;
  }
  std::vector<std::string>* ListField() {
    switch (field_->field) {
      case Field::kServerNames:
        return &record_->ServerNames;
      case Field::kPorts:
        return &record_->Ports;
      default:
        return &record_->Upstreams;
    }
  }

  MendedInput mended_;
  size_t floats_ = 0;  // float literals read so far
  const Target target_;
  const int record_depth_;  // the depth of a record's keys
  WebsiteConfig* const out_record_;
  WebsiteList* const records_;
  WebsiteConfig scratch_;  // the record of a list being read
  std::vector<uint64_t>* const ids_;

  int depth_ = 0;  // open containers
  bool skipping_ = false;
  int skip_base_ = 0;
  WebsiteConfig* record_ = nullptr;
  const FieldInfo* field_ = nullptr;
  std::vector<std::string>* list_ = nullptr;
  std::string syntax_error_;
  std::string type_error_;
};

}  // namespace

errors::Error DecodeWebsiteConfig(std::string_view json, WebsiteConfig* out) {
  *out = WebsiteConfig{};
  return Decoder(Target::kRecord, out, nullptr, nullptr).Run(json);
}

errors::Error DecodeWebsiteConfigList(std::string_view json, WebsiteList* out) {
  out->clear();
  return Decoder(Target::kRecordList, nullptr, out, nullptr).Run(json);
}

errors::Error DecodeWebsiteConfigList(std::string_view json, std::vector<WebsiteConfig>* out) {
  out->clear();
  WebsiteList list;
  errors::Error err = DecodeWebsiteConfigList(json, &list);
  for (size_t i = 0; i < list.size(); ++i) out->push_back(list[i]);
  return err;
}

errors::Error DecodeIdList(std::string_view json, std::vector<uint64_t>* out) {
  out->clear();
  return Decoder(Target::kIdList, nullptr, nullptr, out).Run(json);
}

}  // namespace siteagent::model
