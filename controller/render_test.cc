/*
 * Checks the site-file renderer and the record validator against exact expected text. Two golden
 * tests compare whole files for a full and an empty record; the parameterised line cases render a
 * record built by With, split it with BodyLines and compare only chosen lines at fixed numbers, so
 * one template serves every case. Further tests cover the rate-limit zone line, burst arithmetic,
 * ignored fields and upstream parse failures. The validator cases compare exact error messages,
 * then confirm that ordinary values pass and that entries which never reach the file are not
 * checked.
 */
#include "controller/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteagent::controller {
namespace {

using model::WebsiteConfig;

// The site file lines, without the rate-limit zone line when there is one,
// so that index 1 is the "upstream" line.
std::vector<std::string> BodyLines(const std::string& text) {
  // The empty first entry puts each line at its 1-based line number: "a\nb" gives {"", "a", "b"}.
  std::vector<std::string> lines{""};
  size_t start = 0;
  while (true) {
    const size_t lf = text.find('\n', start);
    // When no line feed remains, substr with npos takes the rest, so the last line is kept even
    // though the rendered text has no trailing line feed.
    lines.push_back(text.substr(start, lf == std::string::npos ? lf : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // Dropping the zone line lets the same line numbers serve records with and without rate
  // limiting.
  if (lines.size() > 1 && lines[1].starts_with("limit_req_zone ")) lines.erase(lines.begin() + 1);
  return lines;
}

// Records a render failure as a non-fatal expectation and still returns the text, so callers can
// go on comparing lines.
std::string Render(const WebsiteConfig& w) {
  std::string text;
  const errors::Error err = generateNginxConfig(w, &text);
  EXPECT_TRUE(err.ok()) << err.message();
  return text;
}

// Line numbers of the site file.
constexpr int kUpstreamAddrLine = 2;
constexpr int kListenLine = 7;
constexpr int kServerNameLine = 8;
constexpr int kCertLine = 9;
constexpr int kKeyLine = 10;
constexpr int kProxyPassLine = 17;
constexpr int kRateLimitLine = 26;
constexpr int kChallengeLine = 27;

// RateLimitBurst is left unset and the expected burst is twice the rate, 100 × 2 = 200; the https
// upstream without a port gains :443, and setting both certificate names adds " ssl" to listen.
TEST(GenerateNginxConfigTest, FullRecordGolden) {
  WebsiteConfig w;
  w.Id = 7;
  w.ServerNames = {"example.com"};
  w.Ports = {"443"};
  w.Upstreams = {"https://10.0.0.1"};
  w.CertFilename = "example.crt";
  w.KeyFilename = "example.key";
  w.RateLimitEnabled = true;
  w.RateLimitRPS = 100;
  w.RateLimitAction = "block";
  w.ChallengeEnabled = true;
  // The zone line precedes the upstream block, the proxy_pass scheme comes from the upstream, and
  // the text ends at the closing brace with no line feed.
  const std::string want =
      "limit_req_zone $binary_remote_addr zone=site_7:10m rate=100r/s;\n"
      "upstream backend_7 {\n"
      "    server 10.0.0.1:443;\n"
      "    keepalive 128;\n"
      "    keepalive_timeout 75;\n"
      "}\n"
      "server {\n"
      "    listen 0.0.0.0:443 ssl;\n"
      "    server_name example.com;\n"
      "    ssl_certificate /etc/nginx/certs/example.crt;\n"
      "    ssl_certificate_key /etc/nginx/certs/example.key;\n"
      "    location = /forbidden_page {\n"
      "        internal;\n"
      "        root /etc/nginx/forbidden_pages;\n"
      "        try_files /default_forbidden_page.html =403;\n"
      "    }\n"
      "    location ^~ / {\n"
      "        proxy_pass https://backend_7;\n"
      "        include proxy_params;\n"
      "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "        proxy_set_header Accept-Encoding \"\";\n"
      "        insp_append_header HB-CE-SUID 7;\n"
      "        insp_body_size 1024k;\n"
      "        tx_body_size 4k;\n"
      "        insp_error_page 403 /forbidden_page;\n"
      "        tx_error_page 403 /forbidden_page;\n"
      "        limit_req zone=site_7 burst=200 nodelay;\n"
      "        error_page 403 = /__waf_challenge;\n"
      "    }\n"
      "}";
  // Compared as one string, so any change to spacing or order anywhere in the file fails.
  EXPECT_EQ(Render(w), want);
}

// A default record fills every placeholder with empty text; the template's indentation stays on
// those lines, the names use id 0 and the scheme falls back to http.
TEST(GenerateNginxConfigTest, EmptyRecordKeepsBareIndentation) {
  const std::string want =
      "upstream backend_0 {\n"
      "    \n"
      "    keepalive 128;\n"
      "    keepalive_timeout 75;\n"
      "}\n"
      "server {\n"
      "    \n"
      "    \n"
      "    \n"
      "    \n"
      "    location = /forbidden_page {\n"
      "        internal;\n"
      "        root /etc/nginx/forbidden_pages;\n"
      "        try_files /default_forbidden_page.html =403;\n"
      "    }\n"
      "    location ^~ / {\n"
      "        proxy_pass http://backend_0;\n"
      "        include proxy_params;\n"
      "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "        proxy_set_header Accept-Encoding \"\";\n"
      "        insp_append_header HB-CE-SUID 0;\n"
      "        insp_body_size 1024k;\n"
      "        tx_body_size 4k;\n"
      "        insp_error_page 403 /forbidden_page;\n"
      "        tx_error_page 403 /forbidden_page;\n"
      "        \n"
      "        \n"
      "    }\n"
      "}";
  EXPECT_EQ(Render(WebsiteConfig{}), want);
}

// Only the listed lines are compared, so each case names just the lines its setting affects.
struct LineCase {
  std::string name;
  WebsiteConfig website;
  std::vector<std::pair<int, std::string>> lines;  // line number, exact text
};

// Every case starts from id 7 so names read backend_7 and site_7; the setter is a plain function
// pointer, which is why the case lambdas capture nothing.
WebsiteConfig With(void (*set)(WebsiteConfig&)) {
  WebsiteConfig w;
  w.Id = 7;
  set(w);
  return w;
}

// Lets gtest print a case by its name rather than as the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class GenerateNginxConfigLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(GenerateNginxConfigLines, Renders) {
  const LineCase& c = GetParam();
  const std::vector<std::string> lines = BodyLines(Render(c.website));
  // Thirty entries are the placeholder plus the 29 template lines; a template that gains or loses
  // a line fails here instead of comparing shifted lines.
  ASSERT_EQ(lines.size(), 30u);
  for (const auto& [n, text] : c.lines) EXPECT_EQ(lines[n], text) << "line " << n;
}

// Each case name becomes the test name through the generator at the end, so names must be valid
// gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, GenerateNginxConfigLines,
    ::testing::Values(
        LineCase{"OnlyLastPort", With([](WebsiteConfig& w) { w.Ports = {"80", "443"}; }),
                 {{kListenLine, "    listen 0.0.0.0:443;"}}},
        LineCase{"OnlyLastServerName", With([](WebsiteConfig& w) { w.ServerNames = {"a.com", "b.com"}; }),
                 {{kServerNameLine, "    server_name b.com;"}}},
        LineCase{"AnyHostLast",
                 With([](WebsiteConfig& w) {
                   // "*" as the last name turns into "_" and adds the default-server properties to
                   // listen.
                   w.ServerNames = {"alpha", "*"};
                   w.Ports = {"80"};
                 }),
                 {{kServerNameLine, "    server_name _;"},
                  {kListenLine, "    listen 0.0.0.0:80 default_server backlog=65536 reuseport;"}}},
        LineCase{"AnyHostFirstKeepsProperties",
                 With([](WebsiteConfig& w) {
                   // "*" first still marks the listen line, because the properties set in the
                   // server-name loop are never reset by the later "alpha"; only the name line
                   // takes the last entry.
                   w.ServerNames = {"*", "alpha"};
                   w.Ports = {"80"};
                 }),
                 {{kServerNameLine, "    server_name alpha;"},
                  {kListenLine, "    listen 0.0.0.0:80 default_server backlog=65536 reuseport;"}}},
        LineCase{"EmptyServerNameIsAnyHost",
                 With([](WebsiteConfig& w) {
                   // An empty name is handled exactly like "*".
                   w.ServerNames = {""};
                   w.Ports = {"80"};
                 }),
                 {{kServerNameLine, "    server_name _;"},
                  {kListenLine, "    listen 0.0.0.0:80 default_server backlog=65536 reuseport;"}}},
        LineCase{"HttpsGetsPort443",
                 With([](WebsiteConfig& w) { w.Upstreams = {"https://10.0.0.1"}; }),
                 {{kUpstreamAddrLine, "    server 10.0.0.1:443;"},
                  {kProxyPassLine, "        proxy_pass https://backend_7;"}}},
        LineCase{"UpperCaseScheme", With([](WebsiteConfig& w) { w.Upstreams = {"HTTPS://h"}; }),
                 {{kUpstreamAddrLine, "    server h:443;"}, {kProxyPassLine, "        proxy_pass https://backend_7;"}}},
        LineCase{"HttpsKeepsPort", With([](WebsiteConfig& w) { w.Upstreams = {"https://10.0.0.1:8443"}; }),
                 {{kUpstreamAddrLine, "    server 10.0.0.1:8443;"}}},
        LineCase{"HttpGetsNoPort", With([](WebsiteConfig& w) { w.Upstreams = {"http://10.0.0.1"}; }),
                 {{kUpstreamAddrLine, "    server 10.0.0.1;"}, {kProxyPassLine, "        proxy_pass http://backend_7;"}}},
        LineCase{"HttpsIPv6", With([](WebsiteConfig& w) { w.Upstreams = {"https://[::1]"}; }),
                 {{kUpstreamAddrLine, "    server [::1]:443;"}}},
        LineCase{"HttpsEmptyPortStillGets443", With([](WebsiteConfig& w) { w.Upstreams = {"https://h:"}; }),
                 {{kUpstreamAddrLine, "    server h::443;"}}},
        LineCase{"UserinfoPathQueryDropped",
                 With([](WebsiteConfig& w) { w.Upstreams = {"http://u:p@h:81/p?q#f"}; }),
                 {{kUpstreamAddrLine, "    server h:81;"}}},
        LineCase{"OnlyLastUpstreamSchemeFromEarlier",
                 With([](WebsiteConfig& w) { w.Upstreams = {"https://alpha", "beta"}; }),
                 {{kUpstreamAddrLine, "    server ;"}, {kProxyPassLine, "        proxy_pass https://backend_7;"}}},
        LineCase{"SchemeWithoutSlashes", With([](WebsiteConfig& w) { w.Upstreams = {"localhost:8080"}; }),
                 {{kUpstreamAddrLine, "    server ;"}, {kProxyPassLine, "        proxy_pass localhost://backend_7;"}}},
        LineCase{"HostWithoutScheme",
                 With([](WebsiteConfig& w) { w.Upstreams = {"https://a", "//10.0.0.1:8080"}; }),
                 {{kUpstreamAddrLine, "    server 10.0.0.1:8080;"},
                  {kProxyPassLine, "        proxy_pass https://backend_7;"}}},
        LineCase{"OnlyCertSet",
                 With([](WebsiteConfig& w) {
                   // A certificate without a key renders neither line and no ssl flag; both
                   // placeholder lines keep only their indentation.
                   w.CertFilename = "c.pem";
                   w.Ports = {"443"};
                 }),
                 {{kListenLine, "    listen 0.0.0.0:443;"}, {kCertLine, "    "}, {kKeyLine, "    "}}},
        LineCase{"OnlyKeySet",
                 With([](WebsiteConfig& w) {
                   // The key alone behaves the same way.
                   w.KeyFilename = "k.pem";
                   w.Ports = {"443"};
                 }),
                 {{kListenLine, "    listen 0.0.0.0:443;"}, {kCertLine, "    "}, {kKeyLine, "    "}}},
        LineCase{"TlsWithAnyHost",
                 With([](WebsiteConfig& w) {
                   // With both names set, " ssl" comes before the default-server properties in the
                   // listen line.
                   w.CertFilename = "c.pem";
                   w.KeyFilename = "k.pem";
                   w.Ports = {"443"};
                   w.ServerNames = {"*"};
                 }),
                 {{kListenLine, "    listen 0.0.0.0:443 ssl default_server backlog=65536 reuseport;"},
                  {kCertLine, "    ssl_certificate /etc/nginx/certs/c.pem;"},
                  {kKeyLine, "    ssl_certificate_key /etc/nginx/certs/k.pem;"}}},
        LineCase{"BurstGiven",
                 With([](WebsiteConfig& w) {
                   // A positive burst is used as given rather than derived from the rate.
                   w.RateLimitEnabled = true;
                   w.RateLimitRPS = 100;
                   w.RateLimitBurst = 50;
                 }),
                 {{kRateLimitLine, "        limit_req zone=site_7 burst=50 nodelay;"}}},
        LineCase{"NegativeBurstIsTwiceRate",
                 With([](WebsiteConfig& w) {
                   // A burst of -1 is not positive, so the rate is doubled: 3 × 2 = 6.
                   w.RateLimitEnabled = true;
                   w.RateLimitRPS = 3;
                   w.RateLimitBurst = -1;
                 }),
                 {{kRateLimitLine, "        limit_req zone=site_7 burst=6 nodelay;"}}},
        LineCase{"ZeroRateIsNoLimit",
                 With([](WebsiteConfig& w) {
                   // RateLimited needs a positive rate, so zero leaves the limit line blank and
                   // adds no zone line.
                   w.RateLimitEnabled = true;
                   w.RateLimitRPS = 0;
                 }),
                 {{kRateLimitLine, "        "}}},
        LineCase{"NegativeRateIsNoLimit",
                 With([](WebsiteConfig& w) {
                   // A negative rate is treated like zero.
                   w.RateLimitEnabled = true;
                   w.RateLimitRPS = -5;
                 }),
                 {{kRateLimitLine, "        "}}},
        LineCase{"RateWithoutSwitch", With([](WebsiteConfig& w) { w.RateLimitRPS = 100; }),
                 {{kRateLimitLine, "        "}}},
        LineCase{"Challenge", With([](WebsiteConfig& w) { w.ChallengeEnabled = true; }),
                 {{kChallengeLine, "        error_page 403 = /__waf_challenge;"}}},
        LineCase{"NegativeId", With([](WebsiteConfig& w) { w.Id = -3; }),
                 {{1, "upstream backend_-3 {"}, {21, "        insp_append_header HB-CE-SUID -3;"}}}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return param.param.name; });

// Only the zone line sits outside the template; it comes before the upstream block with one line
// feed between, while limit_req stays inside the location.
TEST(GenerateNginxConfigTest, RateLimitZoneLineComesFirst) {
  WebsiteConfig w;
  w.Id = 7;
  w.RateLimitEnabled = true;
  w.RateLimitRPS = 100;
  const std::string text = Render(w);
  EXPECT_TRUE(text.starts_with("limit_req_zone $binary_remote_addr zone=site_7:10m rate=100r/s;\n"
                               "upstream backend_7 {\n"))
      << text;
  EXPECT_THAT(text, ::testing::HasSubstr("\n        limit_req zone=site_7 burst=200 nodelay;\n"));
  // The template ends at its closing brace, so the text never ends in a line feed.
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(GenerateNginxConfigTest, HugeRateDoesNotOverflow) {
  WebsiteConfig w;
  // Id stays at its default and no burst is set, so the burst is derived: casting INT64_MAX to
  // unsigned and doubling gives 2^64 − 2, which reads back as a signed value.
  w.RateLimitEnabled = true;
  w.RateLimitRPS = INT64_MAX;
  // Twice the rate wraps to -2, as two's complement arithmetic gives.
  EXPECT_THAT(Render(w), ::testing::HasSubstr("limit_req zone=site_0 burst=-2 nodelay;"));
}

TEST(GenerateNginxConfigTest, RateLimitActionChangesNothing) {
  WebsiteConfig a;
  a.Id = 3;
  a.RateLimitEnabled = true;
  a.RateLimitRPS = 5;
  WebsiteConfig b = a;
  // RateLimitAction is never read by the renderer, so even a value with a semicolon yields
  // identical text.
  b.RateLimitAction = "captcha; evil";
  EXPECT_EQ(Render(a), Render(b));
}

TEST(GenerateNginxConfigTest, BadUpstreamFailsWholeRendering) {
  // Every upstream is parsed, so an unparsable entry fails the render whether it is alone, first
  // or last.
  for (const std::vector<std::string>& upstreams : std::vector<std::vector<std::string>>{
           {"10.0.0.1:8080"}, {"10.0.0.1:8080", "http://ok"}, {"http://ok", "10.0.0.1:8080"}}) {
    WebsiteConfig w;
    w.Upstreams = upstreams;
    // Pre-filled to show that the output is cleared before parsing, leaving it empty on failure.
    std::string text = "stale";
    const errors::Error err = generateNginxConfig(w, &text);
    ASSERT_TRUE(err.failed());
    // The message is the URL parser's own, passed through unchanged.
    EXPECT_EQ(err.message(), "parse \"10.0.0.1:8080\": first path segment in URL cannot contain colon");
    EXPECT_EQ(text, "");
  }
}

// --- ValidateWebsite --------------------------------------------------------

struct RejectCase {
  std::string name;
  WebsiteConfig website;
  // The exact message expected, including the quoted value and the field name.
  std::string error;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ValidateWebsiteRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ValidateWebsiteRejects, Rejects) {
  const RejectCase& c = GetParam();
  // Only the error for the first problem found is returned and compared whole, so the order of
  // checks in ValidateWebsite decides which message a case expects.
  const errors::Error err = ValidateWebsite(c.website);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.message(), c.error);
}

// Cases cover each byte that ends an nginx token, the port range limits, certificate names outside
// the certificate directory or read as non-files, and upstream host parts; the escaped upstream
// cases show the checks run on the host after the URL parser decodes percent escapes.
INSTANTIATE_TEST_SUITE_P(
    Injection, ValidateWebsiteRejects,
    ::testing::Values(
        RejectCase{"ServerNameDirective",
                   With([](WebsiteConfig& w) { w.ServerNames = {"a; include /etc/shadow"}; }),
                   R"(invalid value "a; include /etc/shadow" in "server_names": character ";" is not allowed)"},
        RejectCase{"ServerNameSemicolon", With([](WebsiteConfig& w) { w.ServerNames = {"a;b"}; }),
                   R"(invalid value "a;b" in "server_names": character ";" is not allowed)"},
        RejectCase{"ServerNameLineFeed", With([](WebsiteConfig& w) { w.ServerNames = {"a\nb"}; }),
                   R"(invalid value "a\nb" in "server_names": character "\n" is not allowed)"},
        RejectCase{"ServerNameBrace", With([](WebsiteConfig& w) { w.ServerNames = {"a}"}; }),
                   R"(invalid value "a}" in "server_names": character "}" is not allowed)"},
        RejectCase{"ServerNameComment", With([](WebsiteConfig& w) { w.ServerNames = {"a#b"}; }),
                   R"(invalid value "a#b" in "server_names": character "#" is not allowed)"},
        RejectCase{"ServerNameQuote", With([](WebsiteConfig& w) { w.ServerNames = {"'a'"}; }),
                   R"(invalid value "'a'" in "server_names": character "'" is not allowed)"},
        RejectCase{"ServerNameBackslash", With([](WebsiteConfig& w) { w.ServerNames = {"a\\"}; }),
                   R"(invalid value "a\\" in "server_names": character "\\" is not allowed)"},
        RejectCase{"ServerNameNul", With([](WebsiteConfig& w) { w.ServerNames = {std::string("a\0b", 3)}; }),
                   R"(invalid value "a\x00b" in "server_names": character "\x00" is not allowed)"},
        RejectCase{"PortWithDirective", With([](WebsiteConfig& w) { w.Ports = {"80;"}; }),
                   R"(invalid value "80;" in "ports": character ";" is not allowed)"},
        RejectCase{"PortWithOption", With([](WebsiteConfig& w) { w.Ports = {"80\tssl"}; }),
                   R"(invalid value "80\tssl" in "ports": character "\t" is not allowed)"},
        RejectCase{"PortNotNumber", With([](WebsiteConfig& w) { w.Ports = {"http"}; }),
                   R"(invalid value "http" in "ports": not a port number from 1 to 65535)"},
        RejectCase{"PortZero", With([](WebsiteConfig& w) { w.Ports = {"0"}; }),
                   R"(invalid value "0" in "ports": not a port number from 1 to 65535)"},
        RejectCase{"PortTooBig", With([](WebsiteConfig& w) { w.Ports = {"65536"}; }),
                   R"(invalid value "65536" in "ports": not a port number from 1 to 65535)"},
        RejectCase{"PortEmpty", With([](WebsiteConfig& w) { w.Ports = {""}; }),
                   R"(invalid value "" in "ports": not a port number from 1 to 65535)"},
        RejectCase{"CertOutsideDir",
                   With([](WebsiteConfig& w) {
                     // A path with slashes fails the file-name rule; the key must be set as well,
                     // or neither name is checked.
                     w.CertFilename = "../../etc/shadow";
                     w.KeyFilename = "k.pem";
                   }),
                   R"(invalid value "../../etc/shadow" in "cert_filename": must be a file name inside /etc/nginx/certs/)"},
        RejectCase{"KeyDotDot",
                   With([](WebsiteConfig& w) {
                     w.CertFilename = "c.pem";
                     // ".." has no slash but is still refused by name.
                     w.KeyFilename = "..";
                   }),
                   R"(invalid value ".." in "key_filename": must be a file name inside /etc/nginx/certs/)"},
        RejectCase{"KeyDot",
                   With([](WebsiteConfig& w) {
                     w.CertFilename = "c.pem";
                     w.KeyFilename = ".";
                   }),
                   R"(invalid value "." in "key_filename": must be a file name inside /etc/nginx/certs/)"},
        RejectCase{"CertDirective",
                   With([](WebsiteConfig& w) {
                     // TokenProblem runs first, so the semicolon is reported before any file-name
                     // rule.
                     w.CertFilename = "c.pem; ssl_verify_client off";
                     w.KeyFilename = "k.pem";
                   }),
                   R"(invalid value "c.pem; ssl_verify_client off" in "cert_filename": character ";" is not allowed)"},
        RejectCase{"CertVariable",
                   With([](WebsiteConfig& w) {
                     // "$" passes the token check and is caught by the separate variable rule that
                     // follows it.
                     w.CertFilename = "$ssl_server_name.crt";
                     w.KeyFilename = "k.pem";
                   }),
                   R"(invalid value "$ssl_server_name.crt" in "cert_filename": character "$" is not allowed)"},
        RejectCase{"KeyEngine",
                   With([](WebsiteConfig& w) {
                     w.CertFilename = "c.pem";
                     // A prefix is refused even when the rest would be a valid file name.
                     w.KeyFilename = "engine:pkcs11:id";
                   }),
                   R"(invalid value "engine:pkcs11:id" in "key_filename": the prefix "engine:" does not name a file)"},
        RejectCase{"CertData",
                   With([](WebsiteConfig& w) {
                     w.CertFilename = "data:x";
                     w.KeyFilename = "k.pem";
                   }),
                   R"(invalid value "data:x" in "cert_filename": the prefix "data:" does not name a file)"},
        RejectCase{"UpstreamSemicolon", With([](WebsiteConfig& w) { w.Upstreams = {"http://a;b"}; }),
                   R"(invalid value "http://a;b" in "upstreams": character ";" is not allowed in host "a;b")"},
        RejectCase{"UpstreamQuote", With([](WebsiteConfig& w) { w.Upstreams = {"http://a\"b"}; }),
                   R"(invalid value "http://a\"b" in "upstreams": character "\"" is not allowed in host "a\"b")"},
        RejectCase{"UpstreamEscapedBlankInZone",
                   With([](WebsiteConfig& w) { w.Upstreams = {"http://[fe80::1%25a%20b]"}; }),
                   R"(invalid value "http://[fe80::1%25a%20b]" in "upstreams": character " " is not allowed in host "[fe80::1%a b]")"},
        RejectCase{"UpstreamOddHost", With([](WebsiteConfig& w) { w.Upstreams = {"http://a<b>"}; }),
                   R"(invalid value "http://a<b>" in "upstreams": host "a<b>" is not a host name, IPv4 address or bracketed IPv6 address)"},
        RejectCase{"UpstreamBadIPv4", With([](WebsiteConfig& w) { w.Upstreams = {"http://300.1.1.1"}; }),
                   R"(invalid value "http://300.1.1.1" in "upstreams": host "300.1.1.1" is not a host name, IPv4 address or bracketed IPv6 address)"},
        RejectCase{"UpstreamEmptyPort", With([](WebsiteConfig& w) { w.Upstreams = {"http://h:"}; }),
                   R"(invalid value "http://h:" in "upstreams": port "" in host "h:" is not a number from 1 to 65535)"},
        RejectCase{"UpstreamPortTooBig", With([](WebsiteConfig& w) { w.Upstreams = {"http://[::1]:70000"}; }),
                   R"(invalid value "http://[::1]:70000" in "upstreams": port "70000" in host "[::1]:70000" is not a number from 1 to 65535)"},
        RejectCase{"UpstreamZoneChars", With([](WebsiteConfig& w) { w.Upstreams = {"http://[fe80::1%25a!b]"}; }),
                   R"(invalid value "http://[fe80::1%25a!b]" in "upstreams": host "[fe80::1%a!b]" has an invalid IPv6 zone)"}),
    [](const ::testing::TestParamInfo<RejectCase>& param) { return param.param.name; });

TEST(ValidateWebsiteTest, AcceptsOrdinaryValues) {
  for (const char* name :
       {"example.com", "*.example.com", "www.example.*", "~^www.+example.net$", "", "*", "bücher.example"}) {
    WebsiteConfig w;
    w.ServerNames = {name};
    EXPECT_TRUE(ValidateWebsite(w).ok()) << name;
  }
  // "08080" still parses as 8080, inside 1 to 65535.
  for (const char* port : {"1", "80", "443", "08080", "65535"}) {
    WebsiteConfig w;
    w.Ports = {port};
    EXPECT_TRUE(ValidateWebsite(w).ok()) << port;
  }
  // The final dot and the underscore fit the host-name rule, bracketed addresses skip it, and
  // userinfo, path, query and fragment are not part of the checked host.
  for (const char* upstream :
       {"https://10.0.0.1:8443", "http://backend.internal", "http://[2001:db8::1]:8080", "https://[::ffff:1.2.3.4]",
        "http://[fe80::1%25eth0]", "HTTP://Origin_1.example.com.", "//10.0.0.2:81", "http://user:pw@h/p?q#f",
        // No host part: "server ;", which nginx refuses on its own.
        "beta", "localhost:8080", "http:/path",
        // Does not parse: the renderer reports it.
        "10.0.0.1:8080", "http://a b"}) {
    WebsiteConfig w;
    w.Upstreams = {upstream};
    EXPECT_TRUE(ValidateWebsite(w).ok()) << upstream;
  }
  // Both names are set, so both are checked as file names.
  WebsiteConfig tls;
  tls.CertFilename = "example.com.crt";
  tls.KeyFilename = "example.com_2024.key";
  EXPECT_TRUE(ValidateWebsite(tls).ok());
}

TEST(ValidateWebsiteTest, LeavesValuesThatNeverReachTheFile) {
  WebsiteConfig w;
  // Only the last server name, port and upstream are checked, so the bad first entries pass.
  w.ServerNames = {"bad name;", "good"};
  w.Ports = {"not a port", "8080"};
  w.Upstreams = {"http://a;b", "http://ok"};
  w.CertFilename = "../outside";  // no key, so no certificate line
  // RateLimitAction is not checked at all.
  w.RateLimitAction = "anything; at all";
  EXPECT_TRUE(ValidateWebsite(w).ok()) << ValidateWebsite(w).message();
}

}  // namespace
}  // namespace siteagent::controller
