/*
 * Tests of the JSON decoders DecodeWebsiteConfig, DecodeWebsiteConfigList and DecodeIdList,
 * checking both the values they fill and the exact text of the errors they return. MustDecode and
 * DecodeError wrap one decode each and record a gtest failure when the outcome is not the expected
 * success or failure, so each test reads as inputs and wanted values. The cases pin down key
 * matching without regard to case, later keys overriding earlier ones, null handling, skipping of
 * unknown keys, and integer ranges. They also pin down the wording of type and syntax errors, and
 * ill-formed text decoding to replacement characters instead of failing.
 */
#include "model/website_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace siteagent::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the record even after a failed EXPECT_TRUE, so the test keeps running and its later
// checks still show what was filled.
WebsiteConfig MustDecode(std::string_view json) {
  WebsiteConfig w;
  const errors::Error err = DecodeWebsiteConfig(json, &w);
  EXPECT_TRUE(err.ok()) << json << ": " << err.message();
  return w;
}

// Only the message is returned, so callers compare error text and never look at the partly filled
// record.
std::string DecodeError(std::string_view json) {
  WebsiteConfig w;
  const errors::Error err = DecodeWebsiteConfig(json, &w);
  EXPECT_TRUE(err.failed()) << json;
  return err.message();
}

TEST(DecodeWebsiteConfigTest, AllFields) {
  // The unknown key "comment" is read and dropped, and a negative burst is taken as written: the
  // decoder checks JSON types, not the range of rate-limit values.
  const WebsiteConfig w = MustDecode(R"({
    "id": 42, "server_names": ["a.com", "*"], "ports": ["80", "443"],
    "upstreams": ["https://10.0.0.1"], "cert_filename": "c.pem", "key_filename": "k.pem",
    "rate_limit_enabled": true, "rate_limit_rps": 100, "rate_limit_burst": -3,
    "rate_limit_action": "block", "challenge_enabled": true, "comment": "ignored"})");
  WebsiteConfig want;
  want.Id = 42;
  want.ServerNames = {"a.com", "*"};
  want.Ports = {"80", "443"};
  want.Upstreams = {"https://10.0.0.1"};
  want.CertFilename = "c.pem";
  want.KeyFilename = "k.pem";
  want.RateLimitEnabled = true;
  want.RateLimitRPS = 100;
  want.RateLimitBurst = -3;
  want.RateLimitAction = "block";
  want.ChallengeEnabled = true;
  // Comparing whole records means a field set by mistake also fails the test, not only a field
  // left unset.
  EXPECT_EQ(w, want);
}

TEST(DecodeWebsiteConfigTest, KeysMatchRegardlessOfCase) {
  const WebsiteConfig w = MustDecode(
      R"({"ID": 5, "Server_Names": ["a"], "PORTS": ["80"], "rate_LIMIT_rps": 9,)"
      // KELVIN SIGN and LONG S fold to "k" and "s".
      R"( "\u212Aey_filename": "k.pem", "\u017Ferver_names": ["b"], "portsx": ["1"]})");
  EXPECT_EQ(w.Id, 5);
  // Trace: "Server_Names" first sets ["a"], then the later key spelled with the long s replaces it
  // with ["b"]; "portsx" matches no field, so Ports keeps ["80"] from "PORTS".
  EXPECT_THAT(w.ServerNames, ElementsAre("b"));
  EXPECT_THAT(w.Ports, ElementsAre("80"));
  EXPECT_EQ(w.RateLimitRPS, 9);
  EXPECT_EQ(w.KeyFilename, "k.pem");
}

TEST(DecodeWebsiteConfigTest, LaterKeyWinsInDocumentOrder) {
  // Two spellings of one key fill one field, and whichever comes last in the text sets it: 1 then
  // 2 gives 2, and 2 then 1 gives 1.
  EXPECT_EQ(MustDecode(R"({"id": 1, "ID": 2})").Id, 2);
  EXPECT_EQ(MustDecode(R"({"ID": 2, "id": 1})").Id, 1);
  // A repeated list is replaced, not appended to.
  EXPECT_THAT(MustDecode(R"({"ports": ["1", "2"], "Ports": ["3"]})").Ports, ElementsAre("3"));
}

TEST(DecodeWebsiteConfigTest, NullAndMissingLeaveZeroValues) {
  // An empty object and an object of nulls both compare equal to a default-constructed record.
  EXPECT_EQ(MustDecode("{}"), WebsiteConfig{});
  EXPECT_EQ(MustDecode(R"({"id": null, "ports": null, "cert_filename": null, "challenge_enabled": null})"),
            WebsiteConfig{});
  // null leaves a scalar as an earlier key set it, and empties a list.
  const WebsiteConfig w = MustDecode(R"({"id": 5, "id": null, "ports": ["1"], "ports": null})");
  // Id stays 5 because its null did not overwrite it, while Ports was emptied by its null.
  EXPECT_EQ(w.Id, 5);
  EXPECT_TRUE(w.Ports.empty());
  // A null list element is an empty text.
  EXPECT_THAT(MustDecode(R"({"server_names": [null, "a"]})").ServerNames, ElementsAre("", "a"));
}

TEST(DecodeWebsiteConfigTest, UnknownKeysIgnoredWhateverTheyHold) {
  // Keys that name fields but sit inside the value of an unknown key never reach the record; only
  // top-level keys count, so Id is the top-level 3 and Ports stays empty.
  const WebsiteConfig w =
      MustDecode(R"({"x": {"id": 9, "ports": [1, {"id": 3}]}, "y": [[{"ports": 1}]], "id": 3})");
  EXPECT_EQ(w.Id, 3);
  EXPECT_TRUE(w.Ports.empty());
}

TEST(DecodeWebsiteConfigTest, IntegerRange) {
  // The int64 limits are accepted exactly; one past either end is rejected in the WrongTypes cases
  // below.
  EXPECT_EQ(MustDecode(R"({"id": 9223372036854775807})").Id, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(MustDecode(R"({"id": -9223372036854775808})").Id, std::numeric_limits<int64_t>::min());
  // Negative zero is read as 0 for this signed field, whereas DecodeIdList rejects it for uint64.
  EXPECT_EQ(MustDecode(R"({"id": -0})").Id, 0);
}

// One input and the exact error message it must produce.
struct ErrorCase {
  std::string json;
  std::string error;
};

// gtest prints a parameter through this overload, so a failing case shows its JSON instead of raw
// bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.json; }

class DecodeWebsiteConfigRejects : public ::testing::TestWithParam<ErrorCase> {};

// The whole message is compared, so any change in wording fails these cases.
TEST_P(DecodeWebsiteConfigRejects, WithFieldAndType) { EXPECT_EQ(DecodeError(GetParam().json), GetParam().error); }

// Each message names the JSON kind found, the field in its lower-case form even when the key was
// written "Ports", and the wanted type; for a number given to an int64 field the literal is quoted
// as written, so 1.0 and 1e3 fail although their values are whole.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, DecodeWebsiteConfigRejects,
    ::testing::Values(
        ErrorCase{R"({"ports": [80]})", R"(json: cannot unmarshal number into field "ports" of type string)"},
        ErrorCase{R"({"ports": "80"})", R"(json: cannot unmarshal string into field "ports" of type []string)"},
        ErrorCase{R"({"Ports": [true]})", R"(json: cannot unmarshal bool into field "ports" of type string)"},
        ErrorCase{R"({"upstreams": [["a"]]})",
                  R"(json: cannot unmarshal array into field "upstreams" of type string)"},
        ErrorCase{R"({"upstreams": [{}]})", R"(json: cannot unmarshal object into field "upstreams" of type string)"},
        ErrorCase{R"({"server_names": {}})",
                  R"(json: cannot unmarshal object into field "server_names" of type []string)"},
        ErrorCase{R"({"id": "7"})", R"(json: cannot unmarshal string into field "id" of type int64)"},
        ErrorCase{R"({"id": 1.5})", R"(json: cannot unmarshal number 1.5 into field "id" of type int64)"},
        ErrorCase{R"({"id": 1e3})", R"(json: cannot unmarshal number 1e3 into field "id" of type int64)"},
        ErrorCase{R"({"rate_limit_rps": 1.0})",
                  R"(json: cannot unmarshal number 1.0 into field "rate_limit_rps" of type int64)"},
        ErrorCase{R"({"id": 9223372036854775808})",
                  R"(json: cannot unmarshal number 9223372036854775808 into field "id" of type int64)"},
        ErrorCase{R"({"rate_limit_burst": -9223372036854775809})",
                  R"(json: cannot unmarshal number -9223372036854775809 into field "rate_limit_burst" of type int64)"},
        ErrorCase{R"({"id": []})", R"(json: cannot unmarshal array into field "id" of type int64)"},
        ErrorCase{R"({"rate_limit_enabled": 1})",
                  R"(json: cannot unmarshal number into field "rate_limit_enabled" of type bool)"},
        ErrorCase{R"({"challenge_enabled": "true"})",
                  R"(json: cannot unmarshal string into field "challenge_enabled" of type bool)"},
        ErrorCase{R"({"cert_filename": 5})", R"(json: cannot unmarshal number into field "cert_filename" of type string)"},
        // The first wrong value is the one reported.
        ErrorCase{R"({"id": "x", "ports": [1]})", R"(json: cannot unmarshal string into field "id" of type int64)"},
        // Not an object.
        ErrorCase{"[]", "json: cannot unmarshal array into value of type model.WebsiteConfig"},
        ErrorCase{"7", "json: cannot unmarshal number into value of type model.WebsiteConfig"},
        ErrorCase{R"("x")", "json: cannot unmarshal string into value of type model.WebsiteConfig"}));

// Each input fails before any field is checked: empty input, an unclosed object, trailing text, a
// second value, a trailing comma, single quotes, a raw newline in a string, an out-of-range number
// followed by junk, and a stray byte outside any string.
TEST(DecodeWebsiteConfigTest, SyntaxErrors) {
  for (const char* json : {"", "{", R"({"id": 1} x)", R"({"id": 1}{})", R"({"id": 1,})", "{'id': 1}",
                           "{\"cert_filename\": \"a\nb\"}", "{\"id\": 1e400 x}", "{\"id\": 1, \xff}"}) {
    const std::string err = DecodeError(json);
    // Every message keeps the "json: " prefix and the word "error", and never exposes the name of
    // the parser's own exception type.
    EXPECT_THAT(err, StartsWith("json: ")) << json;
    EXPECT_THAT(err, HasSubstr("error")) << json;
    EXPECT_THAT(err, ::testing::Not(HasSubstr("json.exception"))) << json;
  }
  // Column 11 is the x: counting from 1, the opening brace is column 1, the closing brace column 9
  // and the space column 10.
  EXPECT_EQ(DecodeError(R"({"id": 1} x)"),
            "json: parse error at line 1, column 11: syntax error while parsing value - invalid literal; "
            "last read: '1} x'; expected end of input");
  // A syntax error anywhere outranks a type error met before it.
  EXPECT_THAT(DecodeError(R"({"id": "x", })"), HasSubstr("syntax error"));
}

// One odd record must not fail a whole full synchronisation: odd text in a
// string becomes U+FFFD, and an unknown key's value is skipped whatever it
// holds.
TEST(DecodeWebsiteConfigTest, OddTextBecomesReplacementCharacters) {
  // The wanted replacement text, built once so the cases below can repeat it.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string json_string;  // a JSON string literal, quotes included
    std::string want;
  };
  // In these cases each byte of an ill-formed sequence yields one replacement, each lone or
  // unpaired escaped surrogate yields one, and a surrogate pair that follows a lone one is still
  // joined into a single character.
  const Case cases[] = {
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xC3\"", fffd},                       // a sequence cut short
      {"\"\xC0\xAF\"", fffd + fffd},            // an overlong form
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},  // a surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {R"("\ud800")", fffd},
      {R"("x\udc00y")", "x" + fffd + "y"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a valid pair stays
      {R"("\\ud800")", "\\ud800"},                 // an escaped backslash, no escape
      {"\"\xE2\x82\xAC \xF0\x9F\x98\x80\"", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    // Each literal is decoded twice, as a list element and as the string field, so both paths must
    // give the same text.
    const WebsiteConfig w = MustDecode(R"({"server_names": [)" + c.json_string + R"(], "rate_limit_action": )" +
                                       c.json_string + "}");
    EXPECT_THAT(w.ServerNames, ElementsAre(c.want)) << c.json_string;
    EXPECT_EQ(w.RateLimitAction, c.want) << c.json_string;
  }
  // In a key too: it then matches no field.
  EXPECT_EQ(MustDecode("{\"id\xff\": 5, \"\\ud800id\": 6}"), WebsiteConfig{});
}

TEST(DecodeWebsiteConfigTest, UnknownKeysAreSkippedWhateverTheyHold) {
  // A hundred thousand levels of nesting under an unknown key must decode without error, so
  // skipping that value must not fail the record on depth.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A 1 followed by 400 zeros, beyond both int64 and double range.
  const std::string big_integer = "1" + std::string(400, '0');
  const std::vector<std::string> values = {"1e400", "-1e400", big_integer, deep,
                                           R"({"a": [1e999, {"b": "\ud800"}]})"};
  for (const std::string& value : values) {
    const WebsiteConfig w = MustDecode(R"({"id": 3, "extra": )" + value + R"(, "ports": ["80"]})");
    // Only the first 20 characters are printed, so a failure on the deep value stays readable.
    EXPECT_EQ(w.Id, 3) << value.substr(0, 20);
    EXPECT_THAT(w.Ports, ElementsAre("80")) << value.substr(0, 20);
  }
  // A field that cannot take such a number still says which number it was,
  // and the numbers after it are read as written.
  EXPECT_EQ(DecodeError(R"({"x": 2e308, "id": 1e400})"),
            R"(json: cannot unmarshal number 1e400 into field "id" of type int64)");
  EXPECT_EQ(DecodeError(R"({"x": 2e308, "id": 1.5})"),
            R"(json: cannot unmarshal number 1.5 into field "id" of type int64)");
  // DecodeIdList quotes an out-of-range negative literal the same way, in its array-element
  // wording.
  std::vector<uint64_t> ids;
  EXPECT_EQ(DecodeIdList(R"([1, -1e400])", &ids).message(),
            "json: cannot unmarshal number -1e400 into array element of type uint64");
}

TEST(DecodeWebsiteConfigTest, NullIsAZeroRecord) {
  // The record starts with a non-zero Id so the test can see that a top-level null resets every
  // field, unlike a null field value, which leaves a scalar as it was.
  WebsiteConfig w;
  w.Id = 9;
  ASSERT_TRUE(DecodeWebsiteConfig(" null ", &w).ok());
  EXPECT_EQ(w, WebsiteConfig{});
}

TEST(DecodeWebsiteConfigListTest, Records) {
  // Three stale elements show that decoding replaces the vector's contents instead of appending to
  // them.
  std::vector<WebsiteConfig> list(3);
  ASSERT_TRUE(DecodeWebsiteConfigList("null", &list).ok());
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(DecodeWebsiteConfigList(" [ ] ", &list).ok());
  EXPECT_TRUE(list.empty());

  // The third element's unknown key holds an object with an id, which must not override that
  // element's own ID of 2.
  const errors::Error err =
      DecodeWebsiteConfigList(R"([{"id": 1, "ports": ["80"]}, null, {"ID": 2, "x": [{"id": 5}]}])", &list);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, 1);
  EXPECT_THAT(list[0].Ports, ElementsAre("80"));
  EXPECT_EQ(list[1], WebsiteConfig{});  // null element: a zero record
  EXPECT_EQ(list[2].Id, 2);
}

TEST(DecodeWebsiteConfigListTest, Errors) {
  // The top-level value must be an array whose elements are objects or null; an error inside an
  // element names only the field, not the element's position.
  const std::vector<ErrorCase> cases = {
      {"{}", "json: cannot unmarshal object into value of type []model.WebsiteConfig"},
      {"1", "json: cannot unmarshal number into value of type []model.WebsiteConfig"},
      {"[1]", "json: cannot unmarshal number into array element of type model.WebsiteConfig"},
      {"[[]]", "json: cannot unmarshal array into array element of type model.WebsiteConfig"},
      {R"([{"id": 1}, {"ports": [1]}])", R"(json: cannot unmarshal number into field "ports" of type string)"},
  };
  for (const ErrorCase& c : cases) {
    std::vector<WebsiteConfig> list;
    const errors::Error err = DecodeWebsiteConfigList(c.json, &list);
    ASSERT_TRUE(err.failed()) << c.json;
    EXPECT_EQ(err.message(), c.error);
  }
  std::vector<WebsiteConfig> list;
  // A list cut off after its first element is reported as a syntax error, not as a type error.
  EXPECT_THAT(DecodeWebsiteConfigList("[{}", &list).message(), HasSubstr("syntax error"));
}

TEST(DecodeIdListTest, Ids) {
  // The vector starts with 9 so the test sees that a null document empties it.
  std::vector<uint64_t> ids = {9};
  ASSERT_TRUE(DecodeIdList("null", &ids).ok());
  EXPECT_TRUE(ids.empty());
  // The whole uint64 range is accepted, and a null element becomes 0.
  ASSERT_TRUE(DecodeIdList("[1, 18446744073709551615, null, 0]", &ids).ok());
  EXPECT_THAT(ids, ElementsAre(1u, std::numeric_limits<uint64_t>::max(), 0u, 0u));
}

TEST(DecodeIdListTest, Errors) {
  // Unlike the int64 id, uint64 elements reject negative zero as well as any fraction or exponent,
  // and each rejected number is quoted as written.
  const std::vector<ErrorCase> cases = {
      {"[-1]", "json: cannot unmarshal number -1 into array element of type uint64"},
      {"[-0]", "json: cannot unmarshal number -0 into array element of type uint64"},
      {"[1.5]", "json: cannot unmarshal number 1.5 into array element of type uint64"},
      {"[1e2]", "json: cannot unmarshal number 1e2 into array element of type uint64"},
      {"[18446744073709551616]",
       "json: cannot unmarshal number 18446744073709551616 into array element of type uint64"},
      {R"([1, "2"])", "json: cannot unmarshal string into array element of type uint64"},
      {"[true]", "json: cannot unmarshal bool into array element of type uint64"},
      {"[[1]]", "json: cannot unmarshal array into array element of type uint64"},
      {"[{}]", "json: cannot unmarshal object into array element of type uint64"},
      {"{}", "json: cannot unmarshal object into value of type []uint64"},
      {"5", "json: cannot unmarshal number into value of type []uint64"},
  };
  for (const ErrorCase& c : cases) {
    std::vector<uint64_t> ids;
    const errors::Error err = DecodeIdList(c.json, &ids);
    ASSERT_TRUE(err.failed()) << c.json;
    EXPECT_EQ(err.message(), c.error);
  }
  std::vector<uint64_t> ids;
  // A trailing comma inside the array is a syntax error.
  EXPECT_THAT(DecodeIdList("[1,]", &ids).message(), HasSubstr("syntax error"));
}

}  // namespace
}  // namespace siteagent::model
