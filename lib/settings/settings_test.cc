/*
 * Tests the settings store through New with an explicit environment list and, where needed, a file
 * written into a temporary directory by FromFile. The cases cover the file's line rules, the
 * environment prefix rules, which source wins, paths that yield nothing, and how each getter and
 * Unmarshal overload converts a value or leaves its destination alone. Text maps a missing key to
 * "<missing>", so absence and an empty value can be told apart.
 */
#include "lib/settings/settings.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/temp_dir.h"

namespace siteagent::settings {
namespace {

using siteagent::testing::TempDir;

Setting FromFile(const std::string& content, const std::vector<std::string>& env = {}) {
  // The Setting holds its own copies of the values, so it stays usable after dir goes out of
  // scope.
  TempDir dir;
  const std::string path = dir / "config.yml";
  siteagent::testing::WriteFile(path, content);
  Setting s;
  EXPECT_TRUE(New(path, env, &s).ok());
  return s;
}

// The text of key, or "<missing>".
std::string Text(const Setting& s, const std::string& key) {
  return s.GetString(key, "<missing>");
}

TEST(SettingsFileTest, LineRules) {
  // Each line tests one rule: which bytes trimming removes, how quotes are stripped, where a
  // comment starts, and that both a later duplicate and a last line without a line feed still
  // count.
  Setting s = FromFile(
      "mgt_addr: 10.0.0.1:9002\n"
      " \tspaced\t :\t  a b \t\n"
      "crlf: v\r\n"
      "quoted_crlf: \"q\"\r\n"
      "dq: \"\"x\"\"\n"
      "lone: \"\n"
      "sq: 'single'\n"
      "empty_quotes: \"\"\n"
      "# comment: skipped\n"
      "  # indented: kept\n"
      "hash: value # not a comment\n"
      "no colon here\n"
      "\n"
      ": no key\n"
      "dup: first\n"
      "dup: second\n"
      "last: no newline");
  struct {
    std::string key, want;
  } cases[] = {
      {"mgt_addr", "10.0.0.1:9002"},  // only the first colon splits
      {"spaced", "a b"},
      {"crlf", "v\r"},                  // a carriage return is not trimmed
      {"quoted_crlf", "\"q\"\r"},       // the last byte is not a quote
      {"dq", "\"x\""},                  // exactly one pair goes
      {"lone", "\""},
      {"sq", "'single'"},
      {"empty_quotes", ""},
      {"# comment", "<missing>"},
      {"# indented", "kept"},
      {"hash", "value # not a comment"},
      {"no colon here", "<missing>"},
      {"", "no key"},
      {"dup", "second"},
      {"last", "no newline"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(s, c.key), c.want) << "key " << c.key;
}

TEST(SettingsFileTest, NestedSectionReadsAsFlatKeys) {
  // No nesting is understood: "log:" stores an empty value, and the indented lines lose their
  // blanks and become top-level keys.
  Setting s = FromFile("log:\n  output: /var/log/agent.log\n  level: debug\n");
  EXPECT_EQ(Text(s, "log"), "");
  EXPECT_EQ(Text(s, "output"), "/var/log/agent.log");
  EXPECT_EQ(Text(s, "level"), "debug");
}

TEST(SettingsEnvTest, PrefixRules) {
  Setting s;
  // Rejected entries are the lowercase prefix, names equal to the prefix and the unprefixed PATH.
  // "HARBROOK_" has no "=", so its name is the whole text, which equals the prefix, and nothing
  // lands under the empty key. "HARBROOK_noeq" stores an empty value.
  ASSERT_TRUE(New("/nonexistent/config.yml",
                  {"HARBROOK_mgt_addr=1.2.3.4:5", "HARBROOK_MGT_ADDR=upper", "harbrook_low=x",
                   "HARBROOK_=bare", "HARBROOK_", "HARBROOK_noeq", "HARBROOK_q= \"v\" ",
                   "HARBROOK_eq=a=b", "PATH=/bin", "HARBROOK_dup=1", "HARBROOK_dup=2"},
                  &s)
                  .ok());
  EXPECT_EQ(Text(s, "mgt_addr"), "1.2.3.4:5");
  EXPECT_EQ(Text(s, "MGT_ADDR"), "upper");
  EXPECT_EQ(Text(s, "low"), "<missing>");
  EXPECT_EQ(Text(s, "_low"), "<missing>");
  EXPECT_EQ(Text(s, ""), "<missing>");
  EXPECT_EQ(Text(s, "noeq"), "");
  EXPECT_EQ(Text(s, "q"), " \"v\" ");  // environment values are stored as they are
  EXPECT_EQ(Text(s, "eq"), "a=b");
  EXPECT_EQ(Text(s, "PATH"), "<missing>");
  // dup is "2" because entries are applied in list order.
  EXPECT_EQ(Text(s, "dup"), "2");
}

TEST(SettingsEnvTest, FileBeatsEnvironment) {
  Setting s = FromFile("mgt_addr: from-file\n", {"HARBROOK_mgt_addr=from-env", "HARBROOK_other=o"});
  EXPECT_EQ(Text(s, "mgt_addr"), "from-file");
  EXPECT_EQ(Text(s, "other"), "o");
}

TEST(SettingsEnvTest, MissingOrDirectoryPathGivesEnvironmentOnly) {
  TempDir dir;
  // A missing file, a directory and the empty path each fall back to the environment without an
  // error.
  for (const std::string& path : {dir / "missing.yml", dir.path(), std::string()}) {
    Setting s;
    EXPECT_TRUE(New(path, {"HARBROOK_k=v"}, &s).ok()) << path;
    EXPECT_EQ(Text(s, "k"), "v") << path;
  }
}

TEST(SettingsConvertTest, IntegersAndBooleans) {
  Setting s = FromFile(
      "int: 42\nplus: +7\nneg: -12\nbad: 12x\nempty:\nbig: 99999999999999999999\n"
      "small: -99999999999999999999\nmax: 9223372036854775807\nmin: -9223372036854775808\n"
      "sign: -\nspace_in: 1 2\nt: true\none: 1\nf: false\nyes: yes\ncap: True\n");
  struct {
    std::string key;
    int64_t unmarshal, get_int;  // get_int with default -1
    bool unmarshal_bool;
  } cases[] = {
      {"int", 42, 42, false},
      {"plus", 7, 7, false},
      {"neg", -12, -12, false},
      {"bad", 0, -1, false},
      {"empty", 0, -1, false},
      {"big", std::numeric_limits<int64_t>::max(), -1, false},
      {"small", std::numeric_limits<int64_t>::min(), -1, false},
      {"max", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), false},
      {"min", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(), false},
      {"sign", 0, -1, false},
      {"space_in", 0, -1, false},
      {"t", 0, -1, true},
      {"one", 1, 1, true},
      {"f", 0, -1, false},
      {"yes", 0, -1, false},
      {"cap", 0, -1, false},
  };
  for (const auto& c : cases) {
    // 555 and the inverted bool are sentinels: an unchanged value would show that Unmarshal
    // skipped the write.
    int64_t n = 555;
    EXPECT_TRUE(s.Unmarshal(c.key, &n).ok());
    EXPECT_EQ(n, c.unmarshal) << c.key;
    // GetInt and Unmarshal differ on failures. "12x", the empty value and the out-of-range texts
    // give -1 here, while Unmarshal stores 0 or the nearest limit.
    EXPECT_EQ(s.GetInt(c.key, -1), c.get_int) << c.key;
    bool b = !c.unmarshal_bool;
    EXPECT_TRUE(s.Unmarshal(c.key, &b).ok());
    EXPECT_EQ(b, c.unmarshal_bool) << c.key;
    // A present key never gives the default.
    EXPECT_EQ(s.GetBool(c.key, true), c.unmarshal_bool) << c.key;
  }
  EXPECT_TRUE(s.GetBool("missing", true));
  EXPECT_FALSE(s.GetBool("missing", false));
  EXPECT_EQ(s.GetInt("missing", 9), 9);
}

TEST(SettingsConvertTest, UnmarshalFillsOnlyIntegerBooleanAndText) {
  Setting s = FromFile("k: 5\n");
  struct Record {
    std::string a = "a";
  } record;
  // int32_t, double and the record match no typed overload, so the template takes them and they
  // keep 1, 2.5 and "a".
  int32_t small = 1;
  double d = 2.5;
  std::string text = "old";
  int64_t n = 0;
  EXPECT_TRUE(s.Unmarshal("k", &record).ok());
  EXPECT_TRUE(s.Unmarshal("k", &small).ok());
  EXPECT_TRUE(s.Unmarshal("k", &d).ok());
  EXPECT_TRUE(s.Unmarshal("k", &text).ok());
  // A null destination and a missing key both return an empty error and write nothing; n stays 0.
  EXPECT_TRUE(s.Unmarshal("k", static_cast<int64_t*>(nullptr)).ok());
  EXPECT_TRUE(s.Unmarshal("missing", &n).ok());
  EXPECT_EQ(record.a, "a");
  EXPECT_EQ(small, 1);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(text, "5");
  EXPECT_EQ(n, 0);
  text = "kept";
  EXPECT_TRUE(s.Unmarshal("missing", &text).ok());
  EXPECT_EQ(text, "kept");
}

TEST(SettingsConvertTest, GetGivesStoredTextOrDefault) {
  Setting s = FromFile("k: v\n");
  // Get returns the stored text as a std::string, and for a missing key returns the default
  // exactly as given, here an int.
  EXPECT_EQ(std::any_cast<std::string>(s.Get("k", 3)), "v");
  EXPECT_EQ(std::any_cast<int>(s.Get("missing", 3)), 3);
  EXPECT_EQ(s.GetString("k", "d"), "v");
}

}  // namespace
}  // namespace siteagent::settings
