/*
 * Table-driven tests that pin ParseURL's accepted entries and its exact error texts.
 * ParseURLAccepts feeds each ParseCase through ParseURL and compares the resulting Scheme and
 * Host. ParseURLRejects feeds each ErrorCase, requires failure, and compares the whole message. It
 * also checks that *out comes back with both fields empty. The cases are grouped by the grammar
 * they exercise: scheme-only and host-only forms, relative references, dropped user information,
 * ports, IPv6 literals and percent escapes.
 */
#include "lib/url/url.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/text.h"

namespace siteagent::url {
namespace {

// One accepted entry with the scheme and host ParseURL must yield; an empty string means the entry
// has no scheme or no host.
struct ParseCase {
  std::string entry;
  std::string scheme;
  std::string host;
};

// gtest finds this overload by argument-dependent lookup when it names a parameter in a failure
// report, so the report shows the quoted entry instead of the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << utils::Quote(c.entry); }

class ParseURLAccepts : public ::testing::TestWithParam<ParseCase> {};

// Both fields are compared on every case, so a case expecting an empty host also proves that no
// host was found.
TEST_P(ParseURLAccepts, YieldsSchemeAndHost) {
  const ParseCase& c = GetParam();
  URL url;
  const errors::Error err = ParseURL(c.entry, &url);
  // ASSERT rather than EXPECT, so a failed parse stops here with its message instead of also
  // reporting two misleading field mismatches.
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(url.Scheme, c.scheme);
  EXPECT_EQ(url.Host, c.host);
}

// Each Values element becomes its own test instance, so one failing entry does not hide the
// others.
INSTANTIATE_TEST_SUITE_P(
    Entries, ParseURLAccepts,
    ::testing::Values(
        ParseCase{"http://10.0.0.1", "http", "10.0.0.1"},
        ParseCase{"HTTPS://Example.COM:8443", "https", "Example.COM:8443"},
        ParseCase{"hTtP+x-y.z://h", "http+x-y.z", "h"},
        // scheme:rest without "//": a scheme and no host.
        ParseCase{"https:10.0.0.1:443", "https", ""},
        ParseCase{"localhost:8080", "localhost", ""},
        ParseCase{"mailto:x%zz", "mailto", ""},  // opaque text is not unescaped
        ParseCase{"http:/only/path", "http", ""},
        // "//host" without a scheme: a host and no scheme.
        ParseCase{"//10.0.0.1:8080", "", "10.0.0.1:8080"},
        ParseCase{"///10.0.0.1", "", ""},
        // Relative references have no host.
        ParseCase{"beta", "", ""},
        ParseCase{"10.0.0.1", "", ""},
        ParseCase{"/a:b", "", ""},
        ParseCase{"a/b:c", "", ""},
        ParseCase{"", "", ""},
        ParseCase{"*", "", ""},
        // User information, path, query and fragment are dropped.
        ParseCase{"http://u:p@h:81/p?q#f", "http", "h:81"},
        ParseCase{"http://a@b@h", "http", "h"},
        ParseCase{"http://h?x:y", "http", "h"},
        ParseCase{"http://h/%41#%41", "http", "h"},
        // Ports: empty allowed; other schemes take the last colon.
        ParseCase{"http://h:", "http", "h:"},
        ParseCase{"foo://a:b:80", "foo", "a:b:80"},
        ParseCase{"http://", "http", ""},
        // IPv6 literals, with a zone.
        ParseCase{"http://[::1]:80", "http", "[::1]:80"},
        ParseCase{"http://[2001:db8::1.2.3.4]", "http", "[2001:db8::1.2.3.4]"},
        ParseCase{"http://[::ffff:1.2.3.4]", "http", "[::ffff:1.2.3.4]"},
        ParseCase{"http://[fe80::1%25en0]:8080", "http", "[fe80::1%en0]:8080"},
        ParseCase{"http://[1:2:3:4:5:6:7:8]", "http", "[1:2:3:4:5:6:7:8]"},
        // Escapes of non-ASCII bytes are decoded; "%25" is a percent sign.
        ParseCase{"http://h%C3%A9", "http", "h\xC3\xA9"},
        ParseCase{"http://a%25b", "http", "a%b"},
        // Host bytes that the URL grammar allows.
        ParseCase{"http://a;b", "http", "a;b"},
        ParseCase{"http://a\"b<c>", "http", "a\"b<c>"}));

// One rejected entry and the complete message expected, including the `parse "<entry>": ` prefix.
struct ErrorCase {
  std::string entry;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << utils::Quote(c.entry); }

class ParseURLRejects : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseURLRejects, WithText) {
  const ErrorCase& c = GetParam();
  URL url;
  // The field is preset to a non-empty value, so the checks below prove that ParseURL clears *out
  // on failure rather than merely leaving the default-constructed fields untouched.
  url.Scheme = "stale";
  const errors::Error err = ParseURL(c.entry, &url);
  // failed() is checked explicitly; with ASSERT, the message comparison never runs on an accepted
  // entry.
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.message(), c.error);
  EXPECT_EQ(url.Scheme, "");
  EXPECT_EQ(url.Host, "");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ParseURLRejects,
    ::testing::Values(
        ErrorCase{"10.0.0.1:8080", R"(parse "10.0.0.1:8080": first path segment in URL cannot contain colon)"},
        ErrorCase{"10.0.0.1:80#x", R"(parse "10.0.0.1:80": first path segment in URL cannot contain colon)"},
        ErrorCase{"a_b:c/d", R"(parse "a_b:c/d": first path segment in URL cannot contain colon)"},
        ErrorCase{"1http://h", R"(parse "1http://h": first path segment in URL cannot contain colon)"},
        ErrorCase{":foo", R"(parse ":foo": missing protocol scheme)"},
        ErrorCase{"http://h:8x", R"(parse "http://h:8x": invalid port ":8x" after host)"},
        ErrorCase{"https://a:b:80", R"(parse "https://a:b:80": invalid port ":b:80" after host)"},
        ErrorCase{"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        ErrorCase{"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
        ErrorCase{"http://h?q#%zz", R"(parse "http://h?q#%zz": invalid URL escape "%zz")"},
        ErrorCase{"http://h%41", R"(parse "http://h%41": invalid URL escape "%41")"},
        ErrorCase{"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
        ErrorCase{"http://a{b", R"(parse "http://a{b": invalid character "{" in host name)"},
        ErrorCase{"http://h\n", R"(parse "http://h\n": net/url: invalid control character in URL)"},
        ErrorCase{std::string("http://h\0", 9), R"(parse "http://h\x00": net/url: invalid control character in URL)"},
        ErrorCase{"http://u ser@h", R"(parse "http://u ser@h": net/url: invalid userinfo)"},
        ErrorCase{"http://u:%zz@h", R"(parse "http://u:%zz@h": invalid URL escape "%zz")"},
        ErrorCase{"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
        ErrorCase{"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
        ErrorCase{"http://[1.2.3.4]", R"(parse "http://[1.2.3.4]": invalid IP-literal)"},
        ErrorCase{"http://a[::1]", R"(parse "http://a[::1]": invalid IP-literal)"},
        ErrorCase{"http://[abc]", R"(parse "http://[abc]": invalid host: ParseAddr("abc"): unable to parse IP)"},
        ErrorCase{"http://[1:2:3]",
                  R"(parse "http://[1:2:3]": invalid host: ParseAddr("1:2:3"): address string too short)"},
        ErrorCase{"http://[1::2::3]",
                  R"(parse "http://[1::2::3]": invalid host: ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
        ErrorCase{"http://[12345::]",
                  R"(parse "http://[12345::]": invalid host: ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
        ErrorCase{"http://[::1.2.3.256]",
                  R"(parse "http://[::1.2.3.256]": invalid host: ParseAddr("::1.2.3.256"): IPv4 field has value >255)"},
        ErrorCase{"http://[1:2:3:4:5:6:7:8::]",
                  R"(parse "http://[1:2:3:4:5:6:7:8::]": invalid host: ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
        ErrorCase{"http://[fe80::1%25]",
                  R"(parse "http://[fe80::1%25]": invalid host: ParseAddr("fe80::1%"): zone must be a non-empty string)"},
        ErrorCase{"http://[fe80::1%25a%0a]", R"(parse "http://[fe80::1%25a%0a]": invalid URL escape "%0a")"}));

}  // namespace
}  // namespace siteagent::url
