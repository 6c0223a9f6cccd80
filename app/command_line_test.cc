/*
 * Checks that the registered flags print the expected usage text, reject an unknown flag, and fill
 * Options correctly for several command lines.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace siteagent::app {
namespace {

TEST(CommandLineTest, UsageText) {
  flag::FlagSet fs("siteagentd");
  Options options;
  RegisterFlags(&fs, &options);
  // Usage lists the flags sorted by name; a string flag shows its type, and its default goes on a
  // line of its own.
  EXPECT_EQ(fs.Usage(),
            "Usage of siteagentd:\n"
            "  -c string\n"
            "    \tconfig file path (default \"config.yml\")\n"
            "  -r\tnginx -s reload\n"
            "  -t\tnginx -t\n"
            "  -v\tshow version\n");
  std::string diag;
  EXPECT_EQ(fs.Parse({"-x"}, &diag), flag::ParseResult::kError);
  // An unknown flag gives kError, and diag holds the message followed by the full usage text.
  EXPECT_EQ(diag, "flag provided but not defined: -x\n" + fs.Usage());
}

TEST(CommandLineTest, Modes) {
  struct {
    std::vector<std::string> args;
    bool v, t, r;
    std::string c;
  } cases[] = {
      {{}, false, false, false, "config.yml"},
      {{"-v", "-t", "-c", "missing.yml"}, true, true, false, "missing.yml"},
      {{"-t", "-r"}, false, true, true, "config.yml"},
      {{"--c=/etc/agent.yml", "-r"}, false, false, true, "/etc/agent.yml"},
      {{"start", "-v"}, false, false, false, "config.yml"},
  };
  // Each case parses into a fresh flag set and Options. The last case expects parsing to stop at
  // the non-flag argument start, so the -v after it stays unread.
  for (const auto& c : cases) {
    flag::FlagSet fs("siteagentd");
    Options o;
    RegisterFlags(&fs, &o);
    std::string diag;
    ASSERT_EQ(fs.Parse(c.args, &diag), flag::ParseResult::kOk);
    EXPECT_EQ(o.version, c.v);
    EXPECT_EQ(o.test, c.t);
    EXPECT_EQ(o.reload, c.r);
    EXPECT_EQ(o.config_path, c.c);
  }
}

}  // namespace
}  // namespace siteagent::app
