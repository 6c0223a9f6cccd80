/*
 * Tests StatusModel by driving it as the store does: a batch begins, reports records and removals,
 * then ends, and the /status document is parsed as JSON and checked. Applied records get a file in
 * a temporary site directory, refused ones none, so hashes and drift can be checked against real
 * files. A Gauges sink records what the model passes on to the metrics hooks. A DriftCheck over
 * the same directory reads the model's snapshots, and its files_read count shows whether unchanged
 * files are read again.
 */
#include "controller/status.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "controller/drift.h"
#include "tests/support/temp_dir.h"

namespace siteagent::controller {
namespace {

using testing::TempDir;
using testing::WriteFile;
using Batch = StoreObserver::Batch;

// Lowercase hex of the text's SHA-256 (64 characters for 32 bytes), the form the document's
// "sha256" and unconfirmed entries are compared with.
std::string HexSha(const std::string& text) {
  unsigned char d[32];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// The gauges the model sets.
struct Gauges : metrics::Sink {
  // Starting values differ from those the tests expect, so a passing check shows that the model
  // set the gauge.
  size_t refused = 99;
  bool out_of_step = true;
  double full_sync = 0;
  std::array<size_t, 3> drifted{};
  void SitesRefused(size_t n) override { refused = n; }
  void NginxOutOfStep(bool b) override { out_of_step = b; }
  void FullSyncCompleted(double t) override { full_sync = t; }
  // Indexed by the metrics::Drift value as an integer; the tests read 0 as changed, 1 as missing
  // and 2 as unknown.
  void SiteFilesDrifted(metrics::Drift kind, size_t n) override { drifted[static_cast<size_t>(kind)] = n; }
};

// Every site has the ports 80 and 8080, which the first test expects listed in that order.
model::WebsiteConfig Site(int64_t id, std::vector<std::string> names = {"a.example"}) {
  model::WebsiteConfig w;
  w.Id = id;
  w.ServerNames = std::move(names);
  w.Ports = {"80", "8080"};
  return w;
}

class StatusTest : public ::testing::Test {
 protected:
  std::string File(int64_t id) const { return dir_ / ("IF_backend_" + std::to_string(id)); }
  // A batch as the store reports it: each record with its error ("" ok).
  void Apply(Batch kind, const std::vector<std::pair<int64_t, std::string>>& records,
             const std::vector<int64_t>& removed = {}, const std::string& whole = "") {
    model_.BatchBegins(kind);
    for (const auto& [id, err] : records) {
      // Only an applied record writes a file, with the text "server <id>;\n" that HexSha is
      // compared with; a refused site has no file, so it has no hash.
      if (err.empty()) WriteFile(File(id), fmt::format("server {};\n", id));
      model_.Record(Site(id), err.empty() ? errors::Error() : errors::New(err));
    }
    for (int64_t id : removed) {
      // The file goes before Removed is reported, so the model's end of batch finds it gone.
      std::filesystem::remove(File(id));
      model_.Removed("IF_backend_" + std::to_string(id));
    }
    model_.BatchEnds(kind, whole.empty() ? errors::Error() : errors::New(whole), false);
  }
  nlohmann::json Json() {
    return nlohmann::json::parse(StatusJson(*model_.snapshot(), model_.drift().get(), model_.stream(), 0));
  }
  // Null when the site is not listed with detail, which the cap test relies on.
  nlohmann::json SiteJson(int64_t id) {
    const nlohmann::json doc = Json();
    for (const auto& s : doc["sites"]) {
      if (s["id"] == id) return s;
    }
    return nullptr;
  }

  TempDir dir_;
  Gauges gauges_;
  // Declared after gauges_ and before drift_: members are built in order, and each one takes a
  // pointer to the one before.
  StatusModel model_{dir_.path() + "/", &gauges_, "10.0.0.5:9002"};
  DriftCheck drift_{dir_.path() + "/", &model_};
};

TEST_F(StatusTest, RefusalShowsUntilALaterRecordOfTheSiteIsApplied) {
  Apply(Batch::kRecords, {{1, ""}, {2, "nginx: [emerg] unknown directive \"x\""}});
  EXPECT_EQ(SiteJson(1)["sha256"], HexSha("server 1;\n"));
  EXPECT_EQ(SiteJson(1)["server_names"], nlohmann::json::array({"a.example"}));
  EXPECT_EQ(SiteJson(1)["ports"], nlohmann::json::array({"80", "8080"}));
  EXPECT_EQ(SiteJson(2)["refused"]["error"], "nginx: [emerg] unknown directive \"x\"");
  EXPECT_TRUE(SiteJson(2)["sha256"].is_null());
  EXPECT_EQ(gauges_.refused, 1u);
  EXPECT_FALSE(gauges_.out_of_step);

  Apply(Batch::kRecords, {{2, ""}});
  EXPECT_TRUE(SiteJson(2)["refused"].is_null());
  EXPECT_EQ(SiteJson(2)["sha256"], HexSha("server 2;\n"));
  EXPECT_EQ(gauges_.refused, 0u);
}

TEST_F(StatusTest, AFailureOfTheWholeBatchIsNginxsNotARecords) {
  Apply(Batch::kRecords, {{1, ""}});
  // The record's error equals the whole batch's: it goes to nginx's last_failure, and site 1 gets
  // no refusal.
  Apply(Batch::kRecords, {{1, "no master"}}, {}, "no master");
  EXPECT_TRUE(SiteJson(1)["refused"].is_null());
  EXPECT_EQ(Json()["nginx"]["last_failure"]["error"], "no master");
  EXPECT_EQ(gauges_.refused, 0u);
}

TEST_F(StatusTest, FullSyncKeepsOnlyItsSitesAndDeletionRemoves) {
  Apply(Batch::kRecords, {{1, ""}, {2, ""}});
  // The full sync lists sites 2 and 3 and removes site 1, which it does not list.
  Apply(Batch::kFullSync, {{2, ""}, {3, ""}}, {1});
  nlohmann::json doc = Json();
  ASSERT_EQ(doc["sites"].size(), 2u);
  EXPECT_EQ(doc["sites"][0]["id"], 2);
  EXPECT_EQ(doc["sites"][1]["id"], 3);
  EXPECT_FALSE(doc["totals"]["last_full_sync"].is_null());
  EXPECT_GT(gauges_.full_sync, 0);
  Apply(Batch::kDeletion, {}, {3});
  EXPECT_EQ(Json()["sites"].size(), 1u);
  EXPECT_EQ(Json()["totals"]["sites"], 1);
}

TEST_F(StatusTest, SitesBeyondTheDetailCapAreCountedRefusedAndNotDrift) {
  // kMaxSites + 2 = 20002 sites: 20000 are listed with detail, and the last 2 are kept by id only.
  const int64_t last = StatusModel::kMaxSites + 2;
  model_.BatchBegins(Batch::kFullSync);
  for (int64_t id = 1; id <= last; ++id) model_.Record(Site(id), {});
  model_.BatchEnds(Batch::kFullSync, {}, false);
  nlohmann::json totals = Json()["totals"];
  EXPECT_EQ(totals["sites"], last);
  EXPECT_EQ(totals["sites_listed"], StatusModel::kMaxSites);
  EXPECT_EQ(totals["truncated"], true);

  Apply(Batch::kRecords, {{last, "refused"}});
  EXPECT_EQ(gauges_.refused, 1u);
  EXPECT_TRUE(SiteJson(last).is_null()) << "no detail beyond the cap";
  // A site beyond the cap has no confirmed stamp, yet its file must not be counted as unknown.
  WriteFile(File(last), "not drift\n");
  EXPECT_TRUE(drift_.Run());
  EXPECT_EQ(Json()["drift"]["unknown"], 0);

  // Removing site 1 (with detail) and the last one leaves 20000; the freed detail place lets site
  // last + 1 be listed.
  Apply(Batch::kDeletion, {}, {last, 1});
  totals = Json()["totals"];
  EXPECT_EQ(totals["sites"], last - 2);
  EXPECT_EQ(gauges_.refused, 0u);
  Apply(Batch::kRecords, {{last + 1, ""}});  // room again
  EXPECT_FALSE(SiteJson(last + 1).is_null());
}

TEST_F(StatusTest, LongTextsAreCutAtTheirBound) {
  model_.BatchBegins(Batch::kRecords);
  // A 1000-byte name and a 5000-byte refusal ending in a two-byte UTF-8 character; the refusal is
  // cut before that character.
  model_.Record(Site(1, {std::string(1000, 'n')}), errors::New(std::string(5000, 'e') + "\xc3\xa9"));
  model_.BatchEnds(Batch::kRecords, {}, false);
  const nlohmann::json site = SiteJson(1);
  EXPECT_LE(site["server_names"][0].get<std::string>().size(), StatusModel::kMaxNames);
  EXPECT_LE(site["refused"]["error"].get<std::string>().size(), StatusModel::kMaxRefusal);
}

TEST_F(StatusTest, DriftKindsUnconfirmedFilesAndNoReadOfUnchangedFiles) {
  // A file that no record of this run confirmed is listed as unconfirmed with its hash.
  WriteFile(File(9), "old\n");  // there before this run
  EXPECT_TRUE(drift_.Run());
  EXPECT_EQ(Json()["unconfirmed"][0]["id"], 9);
  EXPECT_EQ(Json()["unconfirmed"][0]["sha256"], HexSha("old\n"));

  Apply(Batch::kRecords, {{1, ""}, {2, ""}});
  const uint64_t reads = drift_.files_read();
  EXPECT_TRUE(drift_.Run());
  EXPECT_EQ(drift_.files_read(), reads) << "unchanged files are not read";
  EXPECT_EQ(Json()["drift"]["changed"], 0);

  WriteFile(File(1), "hand edit\n");
  std::filesystem::remove(File(2));
  EXPECT_TRUE(drift_.Run());
  EXPECT_EQ(gauges_.drifted[0], 1u);  // changed
  EXPECT_EQ(gauges_.drifted[1], 1u);  // missing
  EXPECT_EQ(SiteJson(1)["drift"]["kind"], "changed");
  EXPECT_EQ(SiteJson(2)["drift"]["kind"], "missing");
  // Only file 1 is read again: file 2 is missing and so is not read.
  EXPECT_EQ(drift_.files_read(), reads + 1);
  EXPECT_TRUE(drift_.Run());
  EXPECT_EQ(drift_.files_read(), reads + 1) << "a file is read again only when it changes";

  // A full sync; then a file that it did not list is unknown.
  Apply(Batch::kFullSync, {{1, ""}, {2, ""}}, {9});
  // After a full sync, a site file that it did not name counts as unknown, and the earlier changed
  // and missing counts fall to 0.
  WriteFile(File(7), "stray\n");
  EXPECT_TRUE(drift_.Run());
  EXPECT_EQ(gauges_.drifted[0], 0u);
  EXPECT_EQ(gauges_.drifted[1], 0u);
  EXPECT_EQ(gauges_.drifted[2], 1u);
  EXPECT_EQ(Json()["drift"]["files"][0]["id"], 7);
}

TEST_F(StatusTest, DriftCheckSkipsWhileABatchIsUnderWay) {
  Apply(Batch::kRecords, {{1, ""}});
  model_.BatchBegins(Batch::kRecords);
  WriteFile(File(1), "written, not yet confirmed\n");
  // Run returns false while a batch is under way, since files may differ from what was confirmed.
  EXPECT_FALSE(drift_.Run());
  model_.Record(Site(1), {});
  model_.BatchEnds(Batch::kRecords, {}, false);
  EXPECT_TRUE(drift_.Run());
  EXPECT_EQ(gauges_.drifted[0], 0u);
}

}  // namespace
}  // namespace siteagent::controller
