/*
 * Round-trip tests of WebsiteList: records pushed in must come back equal by index and through
 * Slice, and a list filled by the JSON list decoder must equal one built from the decoded vector.
 */
#include "model/website_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteagent::model {
namespace {

TEST(WebsiteListTest, RecordsComeBackAsTheyWent) {
  WebsiteConfig full;
  full.Id = -7;
  full.ServerNames = {"a.example.com", "", std::string(300, 'n')};  // a length past one varint byte
  full.Ports = {"80", "443"};
  full.Upstreams = {"http://127.0.0.1:8080"};
  full.CertFilename = "a.crt";
  full.KeyFilename = "a.key";
  full.RateLimitEnabled = true;
  full.RateLimitRPS = -1;
  // INT64_MAX here, INT64_MIN below and -1 exercise the zigzag encoding at both ends.
  full.RateLimitBurst = INT64_MAX;
  full.RateLimitAction = "ban";
  full.ChallengeEnabled = true;
  WebsiteConfig only_id;
  only_id.Id = INT64_MIN;
  WebsiteConfig empty_list_entry;
  empty_list_entry.Id = 3;
  // A list holding one empty text is not empty, so its tag and count must still be written and
  // read back.
  empty_list_entry.Ports = {""};
  empty_list_entry.RateLimitRPS = INT64_MIN;
  // The default record in the middle writes no field bytes at all, and full comes last so its
  // bytes run to the end of the string.
  const std::vector<WebsiteConfig> records = {full, only_id, WebsiteConfig{}, empty_list_entry, full};

  const WebsiteList list(records);
  ASSERT_EQ(list.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(list.id(i), records[i].Id) << i;
    EXPECT_EQ(list[i], records[i]) << i;
  }
  const WebsiteList middle = list.Slice(1, 4);
  ASSERT_EQ(middle.size(), 3u);
  EXPECT_EQ(middle, WebsiteList({only_id, WebsiteConfig{}, empty_list_entry}));
  EXPECT_EQ(middle[2], empty_list_entry);
}

TEST(WebsiteListTest, DecodesAsTheListOfRecords) {
  const std::string json =
      R"([{"id":1,"ports":["80"],"server_names":["a"]},null,{"id":2,"upstreams":["http://b"],"skip":{"x":[1]}},)"
      R"({"id":3,"rate_limit_rps":-5,"challenge_enabled":true}])";
  std::vector<WebsiteConfig> records;
  ASSERT_TRUE(DecodeWebsiteConfigList(json, &records).ok());
  WebsiteList list;
  ASSERT_TRUE(DecodeWebsiteConfigList(json, &list).ok());
  // The defaulted equality compares ids, offsets and bytes, so equal lists hold the same encoding.
  EXPECT_EQ(list, WebsiteList(records));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ServerNames, std::vector<std::string>{"a"});
  EXPECT_EQ(list[1], WebsiteConfig{});
  EXPECT_EQ(list[3].RateLimitRPS, -5);
  EXPECT_TRUE(list[3].ChallengeEnabled);
}

}  // namespace
}  // namespace siteagent::model
