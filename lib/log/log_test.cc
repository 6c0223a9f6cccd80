/*
 * Tests level parsing and the line layout, that level and output are only recorded, and that lines
 * stay whole when several threads log at once, including lines longer than one 64 KiB write.
 * Output is read back with gtest's stderr capture and matched line by line against regular
 * expressions.
 */
#include "lib/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace siteagent::log {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(LogTest, ParseLevel) {
  struct Case {
    const char* in;
    Level want;
    bool ok;
  } cases[] = {{"panic", PanicLevel, true}, {"fatal", FatalLevel, true}, {"error", ErrorLevel, true},
               {"warn", WarnLevel, true},   {"warning", WarnLevel, true}, {"info", InfoLevel, true},
               {"debug", DebugLevel, true}, {"trace", TraceLevel, true},  {"WARN", InfoLevel, false},
               {"Info", InfoLevel, false},  {"", InfoLevel, false}};
  for (const auto& c : cases) {
    // Starting at -1 shows that ParseLevel writes the level even when it fails.
    Level got = -1;
    errors::Error err = ParseLevel(c.in, &got);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(err.ok(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(err.message(), std::string("unknown level: ") + c.in);
    }
  }
}

TEST(LogTest, LineLayoutAndListForm) {
  // The registry is process-wide, so a second lookup must return the same pointer.
  Logger* logger = GetLogger("ngcmd");
  EXPECT_EQ(logger, GetLogger("ngcmd"));
  CaptureStderr();
  logger->Debugf("nginx -t output: {}", "ok\n");
  logger->Info("Failed to init configs: ", errors::New("boom"));
  logger->Error();
  logger->Warn("a", 7, std::string("b"));
  std::string out = GetCapturedStderr();
  std::regex re(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ngcmd\] \[DEBUG\] nginx -t output: ok\n\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ngcmd\] \[INFO\] \[Failed to init configs:  boom\]\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ngcmd\] \[ERROR\] \[\]\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ngcmd\] \[WARN\] \[a 7 b\]\n)");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(LogTest, SetLevelAndOutputRecordOnly) {
  Logger* a = GetLogger("level-a");
  // Level and output are process-wide state, so they are restored at the end and other tests see
  // InfoLevel and fd 2.
  SetLevel(ErrorLevel);
  SetOutput(1);
  EXPECT_EQ(a->level(), ErrorLevel);
  EXPECT_EQ(a->output_fd(), 1);
  CaptureStderr();
  // At ErrorLevel a debug line is still written, since the level is only recorded.
  a->Debugf("still {}", "written");
  EXPECT_THAT(GetCapturedStderr(), ::testing::HasSubstr("[level-a] [DEBUG] still written\n"));
  SetLevel(InfoLevel);
  SetOutput(2);
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      Logger* l = GetLogger(fmt::format("t{}", t));
      // Each thread writes 100 copies of its own letter, so a line mixing two threads would fail
      // the regular expression or the digit-letter check.
      for (int i = 0; i < 200; ++i) l->Infof("{}", std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::string out = GetCapturedStderr();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[t(\d)\] \[INFO\] ([a-d])\2{99})");
  size_t count = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    std::string l = out.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // Logger t<n> must carry the letter 'a' + n; for example, t2 carries c.
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
    ++count;
    start = end + 1;
  }
  // 4 threads times 200 lines each.
  EXPECT_EQ(count, 800u);
}

// A line longer than one write's block goes out in several writes; another
// thread's lines never land inside it.
TEST(LogTest, LongLineStaysWholeAmongOthers) {
  // 300 KiB is about five 64 KiB blocks, so each long line needs several writes.
  const std::string payload(300 << 10, 'p');
  CaptureStderr();
  std::thread other([] {
    for (int i = 0; i < 200; ++i) GetLogger("short")->Infof("line {}", i);
  });
  for (int i = 0; i < 3; ++i) GetLogger("long")->Debugf("Got message Type {}, Msg: {}", "fullWebsite", payload);
  other.join();
  const std::string out = GetCapturedStderr();
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::regex short_line(R"(\[short\] \[INFO\] line \d+)");
  const std::string long_start = "[long] [DEBUG] Got message Type fullWebsite, Msg: ";
  size_t longs = 0, shorts = 0, start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string l = out.substr(start, end - start);
    // The timestamp plus its trailing blank is 20 bytes.
    ASSERT_TRUE(l.size() > 20 && std::regex_match(l.substr(0, 20), stamp)) << l.substr(0, 200);
    const std::string rest = l.substr(20);
    if (rest.starts_with(long_start)) {
      // The payload must come back whole, which shows that no short line was written between its
      // blocks.
      EXPECT_EQ(rest.substr(long_start.size()), payload);
      ++longs;
    } else {
      ASSERT_TRUE(std::regex_match(rest, short_line)) << rest.substr(0, 200);
      ++shorts;
    }
    start = end + 1;
  }
  EXPECT_EQ(longs, 3u);
  EXPECT_EQ(shorts, 200u);
}

TEST(LogTest, EscapedTextCannotBreakTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain {\"a\": [1, 2]}\tand a tab", "plain {\"a\": [1, 2]}\tand a tab"},
      {"", ""},
      {"a\nb\r\nc", "a\\nb\\r\\nc"},
      {std::string("\x1b[2J\x00\x7f\x01", 7), "\\x1b[2J\\x00\\x7f\\x01"},
      {"back\\slash and caf\xc3\xa9", "back\\slash and caf\xc3\xa9"},
  };
  // Tabs and non-ASCII bytes pass through unchanged. Newline and carriage return become \n and \r,
  // and other control bytes and 0x7f become \x followed by two hex digits.
  for (const auto& [text, want] : cases) EXPECT_EQ(fmt::format("{}", Escaped{text}), want);
}

TEST(LogDeathTest, FatallnExitsWithOne) {
  // Runs in a child process, since Fatalln ends it with status 1. The FATAL line must reach
  // standard error before that.
  EXPECT_EXIT(GetLogger("main")->Fatalln("Failed to test nginx conf: ", errors::New("x")),
              ::testing::ExitedWithCode(1), R"(\[main\] \[FATAL\] \[Failed to test nginx conf:  x\])");
}

}  // namespace
}  // namespace siteagent::log
