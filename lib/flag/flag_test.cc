/*
 * Tests FlagSet through a fixture that registers a demo program's flags. One case table checks
 * accepted forms and leftover arguments, and another checks each complaint plus the usage text. A
 * help test and a death test check the exit statuses of ParseOrExit.
 */
#include "lib/flag/flag.h"

#include <gtest/gtest.h>

namespace siteagent::flag {
namespace {

// Groups the three boolean targets and the config path so each loop iteration can reset them with
// one assignment.
struct Values {
  bool v = false, t = false, r = false;
  std::string c;
};

// The same flags as the daemon's command line, plus one long boolean name
// and one text flag without a default to show the other usage layouts.
constexpr char kUsage[] =
    "Usage of demo:\n"
    "  -c string\n"
    "    \tconfig file path (default \"config.yml\")\n"
    "  -dry\n"
    "    \tdry run (default true)\n"
    "  -name string\n"
    "    \tfirst line\n"
    "    \tsecond line\n"
    "  -r\tnginx -s reload\n"
    "  -t\tnginx -t\n"
    "  -v\tshow version\n";

class FlagSetTest : public ::testing::Test {
 protected:
  // Flags are registered out of name order, so the usage test also checks the map's sorting.
  FlagSetTest() : fs_("demo") {
    fs_.Bool("v", &vals_.v, false, "show version");
    fs_.Bool("t", &vals_.t, false, "nginx -t");
    fs_.Bool("r", &vals_.r, false, "nginx -s reload");
    fs_.String("c", &vals_.c, "config.yml", "config file path");
    // A true default is the only boolean layout that prints "(default true)".
    fs_.Bool("dry", &dry_, true, "dry run");
    // An empty default prints no default, and the embedded newline shows the continuation-line
    // layout.
    fs_.String("name", &name_, "", "first line\nsecond line");
  }
  FlagSet fs_;
  Values vals_;
  bool dry_ = false;
  std::string name_;
};

TEST_F(FlagSetTest, UsageText) { EXPECT_EQ(fs_.Usage(), kUsage); }

TEST_F(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool v, t, r;
    std::string c;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, false, false, "config.yml", {}},
      {{"-v"}, true, false, false, "config.yml", {}},
      {{"--v"}, true, false, false, "config.yml", {}},
      {{"-v=false"}, false, false, false, "config.yml", {}},
      {{"-v=true", "-v=0"}, false, false, false, "config.yml", {}},
      {{"-t=1", "-r=T", "-v=TRUE"}, true, true, true, "config.yml", {}},
      {{"-t=True", "--r=t"}, false, true, true, "config.yml", {}},
      {{"-t=F", "-t=FALSE", "-r=f", "-r=False"}, false, false, false, "config.yml", {}},
      {{"-c", "a.yml"}, false, false, false, "a.yml", {}},
      {{"-c=b.yml"}, false, false, false, "b.yml", {}},
      {{"--c=x=y"}, false, false, false, "x=y", {}},
      {{"-c="}, false, false, false, "", {}},
      {{"-c", "-v"}, false, false, false, "-v", {}},
      {{"-c", "a", "-c", "b"}, false, false, false, "b", {}},
      // A boolean takes no separate value: "false" is the first non-flag.
      {{"-v", "false", "-t"}, true, false, false, "config.yml", {"false", "-t"}},
      {{"run", "-v"}, false, false, false, "config.yml", {"run", "-v"}},
      {{"-t", "--", "-v"}, false, true, false, "config.yml", {"-v"}},
      {{"-", "-v"}, false, false, false, "config.yml", {"-", "-v"}},
      {{"", "-v"}, false, false, false, "config.yml", {"", "-v"}},
  };
  for (const auto& c : cases) {
    // Starting with "old" checks that Parse clears the diagnostics on success.
    std::string diag = "old";
    ASSERT_EQ(fs_.Parse(c.args, &diag), ParseResult::kOk) << ::testing::PrintToString(c.args);
    EXPECT_EQ(diag, "");
    EXPECT_EQ(vals_.v, c.v) << ::testing::PrintToString(c.args);
    EXPECT_EQ(vals_.t, c.t) << ::testing::PrintToString(c.args);
    EXPECT_EQ(vals_.r, c.r) << ::testing::PrintToString(c.args);
    EXPECT_EQ(vals_.c, c.c) << ::testing::PrintToString(c.args);
    EXPECT_EQ(fs_.Args(), c.rest) << ::testing::PrintToString(c.args);
    // Parse does not restore defaults, so values from one case would otherwise leak into the next.
    // dry_ and name_ are never checked, so they are not reset.
    vals_ = Values{false, false, false, "config.yml"};
  }
}

TEST_F(FlagSetTest, Complaints) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-V"}, "flag provided but not defined: -V"},
      {{"-v", "-x", "-t"}, "flag provided but not defined: -x"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-t", "--c"}, "flag needs an argument: -c"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"--t="}, "invalid boolean value \"\" for -t: parse error"},
      {{"-r=\"a\tb\""}, "invalid boolean value \"\\\"a\\tb\\\"\" for -r: parse error"},
  };
  for (const auto& c : cases) {
    std::string diag;
    EXPECT_EQ(fs_.Parse(c.args, &diag), ParseResult::kError) << c.complaint;
    // Every complaint is followed by a newline and the full usage text.
    EXPECT_EQ(diag, c.complaint + "\n" + kUsage);
  }
}

TEST_F(FlagSetTest, HelpGivesUsageOnly) {
  // "--h" shows both dash styles. "-v", "-help=x" shows that help still wins after a flag that was
  // already parsed.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-help"}, {"--help"},
                                        {"--h"}, {"-v", "-help=x"}}) {
    std::string diag;
    EXPECT_EQ(fs_.Parse(args, &diag), ParseResult::kHelp) << args.back();
    EXPECT_EQ(diag, kUsage);
  }
}

TEST(FlagExitTest, HelpExitsZeroAndBadLineExitsTwo) {
  // The threadsafe style re-executes the test binary for each death test rather than only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("siteagentd");
    bool v = false;
    fs.Bool("v", &v, false, "show version");
    std::vector<char*> argv;
    std::string prog = "siteagentd";
    argv.push_back(prog.data());
    for (auto& a : args) argv.push_back(a.data());
    fs.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    // Exit code 7 or 8 shows that ParseOrExit returned and what it set v to.
    std::exit(v ? 7 : 8);
  };
  // The third argument is a regular expression matched against standard error.
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "Usage of siteagentd:\n  -v\tshow version\n");
  EXPECT_EXIT(run({"-x"}), ::testing::ExitedWithCode(2), "flag provided but not defined: -x\nUsage of");
  // An empty pattern accepts any output. Exit code 7 proves -v was parsed as true.
  EXPECT_EXIT(run({"-v"}), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace siteagent::flag
