/*
 * Checks that EncodeJournal writes the documented line format and that DecodeJournal accepts only
 * a whole text; a rejected text keeps the file lines that parsed and never counts as committed.
 */
#include "controller/journal.h"

#include <gtest/gtest.h>

namespace siteagent::controller {
namespace {

TEST(JournalTest, RoundTripsAndTellsATornTextFromAWholeOne) {
  const std::string whole = EncodeJournal(Journal{true, {{"IF_backend_7", true}, {"IF_backend_12", false}}});
  EXPECT_EQ(whole, "siteagentd journal 1\ncommitted\nfile IF_backend_7 1\nfile IF_backend_12 0\nend 2\n");
  Journal got;
  ASSERT_TRUE(DecodeJournal(whole, &got));
  EXPECT_EQ(got, (Journal{true, {{"IF_backend_7", true}, {"IF_backend_12", false}}}));

  // Anything short of the whole text is torn: what parsed is kept, and it
  // never counts as committed.
  const struct {
    std::string text;
    // How many file lines DecodeJournal keeps before it rejects the text.
    size_t files;
  } torn[] = {
      {"", 0},
      {"siteagentd journal 1\ncommitted\n", 0},
      {"siteagentd journal 1\ncommitted\nfile IF_backend_7 1\nfile IF_back", 1},
      {"siteagentd journal 1\ncommitted\nfile IF_backend_7 1\nfile IF_backend_12 0\nend 2", 2},
      {"siteagentd journal 1\ncommitted\nfile IF_backend_7 1\nend 2\n", 1},
      {"siteagentd journal 1\ncommitted\nfile IF_backend_7 1\nend 1\nmore\n", 1},
      {"siteagentd journal 1\ncommitted\nfile ../x 1\nend 1\n", 0},
      {"siteagentd journal 1\ncommitted\nfile IF_backend_7 2\nend 1\n", 0},
      {"siteagentd journal 2\ncommitted\nend 0\n", 0},
  };
  // `got` is reused across cases because DecodeJournal resets *out first. "end 2" after one file
  // fails on the count, text after the end line fails, "../x" fails IsFileName, flag 2 fails the
  // flag check, and "journal 2" fails the header.
  for (const auto& c : torn) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(DecodeJournal(c.text, &got));
    // Even though each header says "committed", a rejected text must decode as not committed.
    EXPECT_FALSE(got.committed);
    EXPECT_EQ(got.files.size(), c.files);
  }
}

}  // namespace
}  // namespace siteagent::controller
