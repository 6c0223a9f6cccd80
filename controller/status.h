// What an operator sees on a node: the status of the stream, of nginx and
// of every site, kept from what the site store reports (StoreObserver) and
// what the stream reports through the metrics hooks (StatusModel wraps the
// installed metrics::Sink and passes every call on).
//
// The store's thread updates the model; after each batch it publishes an
// immutable Snapshot (a shared_ptr swapped under a mutex), so the page
// thread (/status, /readyz) and the drift check (drift.h) only ever read
// snapshots and never touch the store.
//
// Bounds (README, "/status"): per-site detail is kept for at most
// kMaxSites sites (the first ones that came in a record or full
// synchronisation during this run); beyond that a site is kept by its id
// only (8 bytes), the totals count it and `truncated` says so. Server names
// and ports are kept joined by blanks, cut at kMaxNames and kMaxPorts
// bytes; a refusal text is cut at kMaxRefusal bytes (at a UTF-8 boundary,
// ending in "..."). A site with detail costs 88 bytes plus its names and
// ports (about 130 bytes for two names and a port); a refused one its
// refusal text more. A snapshot is one table of sites, one buffer of their
// texts and the refusals: publishing one copies them (about a millisecond
// for 10,000 sites), and the previous one lives on while a reader holds it.
//
// A site's SHA-256 is read from its file right after the batch that
// confirmed it (stat first: a file whose size and times are those of the
// last read is not read again), with the file's size and times, against
// which the drift check compares.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controller/store.h"
#include "lib/metrics/metrics.h"

namespace siteagent::controller {

using Sha256 = std::array<unsigned char, 32>;

// A file's size and times: while they stay the same its text is taken to be
// the same.
struct FileStamp {
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// One site with detail. Times are Unix seconds, 0 for never.
struct SiteStatus {
  int64_t id = 0;
  FileStamp stamp;          // of its file when read after the change that confirmed it
  Sha256 sha256{};          // of that text (when on_disk)
  int64_t confirmed_at = 0;
  uint32_t text = 0;        // where its names, then its ports, start in Snapshot::texts
  uint16_t names_size = 0;  // server names joined by blanks (cut)
  uint16_t ports_size = 0;  // ports joined by blanks (cut)
  // Its file held its text when it was last confirmed.
  bool on_disk() const { return stamp.size >= 0; }
};

// A site whose last record was refused, with none of its records applied
// since.
struct Refusal {
  int64_t id = 0;
  int64_t at = 0;
  std::string error;  // the refusal's text (cut)
};

// The result of the last drift check (drift.h).
enum class DriftKind : uint8_t { kNone, kChanged, kMissing, kUnknown };
std::string_view DriftName(DriftKind kind);

struct DriftedFile {
  int64_t id = 0;
  DriftKind kind = DriftKind::kNone;
  int64_t since = 0;  // when it was first seen to differ
};
struct UnconfirmedFile {
  int64_t id = 0;
  Sha256 sha256{};
};
struct DriftReport {
  int64_t checked_at = 0;
  std::array<size_t, 4> counts{};  // by DriftKind (kNone unused)
  std::vector<DriftedFile> drifted;          // by id, at most kMaxSites
  std::vector<UnconfirmedFile> unconfirmed;  // by id, at most kMaxSites
  size_t unconfirmed_total = 0;
};

struct Snapshot {
  std::vector<SiteStatus> sites;  // sites with detail, by id
  std::string texts;              // the names and ports of `sites`
  std::vector<Refusal> refusals;  // of sites with detail, by id
  // Sites of this run without detail (beyond kMaxSites), and those of them
  // whose last record was refused; by id.
  std::vector<int64_t> beyond;
  std::vector<int64_t> refused_beyond;
  bool out_of_step = false;
  std::string last_failure;  // the last failure that was not a record's (cut)
  int64_t last_failure_at = 0;
  int64_t last_full_sync = 0;  // when the last full synchronisation completed
  uint64_t batches = 0;        // batches ended in this run

  std::string_view names(const SiteStatus& site) const {
    return std::string_view(texts).substr(site.text, site.names_size);
  }
  std::string_view ports(const SiteStatus& site) const {
    return std::string_view(texts).substr(site.text + site.names_size, site.ports_size);
  }
  // Every site that came in a record or full synchronisation during this
  // run and was not removed since.
  size_t total() const { return sites.size() + beyond.size(); }
  size_t refused() const { return refusals.size() + refused_beyond.size(); }
};

// The stream as the serving thread reports it.
struct StreamStatus {
  bool connected = false;
  int64_t since = 0;  // connected (or disconnected) since
  std::string server;
  std::array<int64_t, 5> last_event_at{};  // by metrics::EventType
  int64_t pause_until_ms = 0;              // a reconnect pause under way ends (Unix ms); 0: none
  int64_t last_reload_confirmed = 0;
};

class StatusModel final : public StoreObserver, public metrics::Sink {
 public:
  static constexpr size_t kMaxSites = 20000;
  static constexpr size_t kMaxNames = 256;
  static constexpr size_t kMaxPorts = 64;
  static constexpr size_t kMaxRefusal = 1024;

  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // site_dir: where the site files are ("/etc/nginx/sites-enabled/");
  // `inner`: the sink every metrics call is passed on to (must outlive the
  // model); `server`: the management server's address.
  StatusModel(std::string site_dir, metrics::Sink* inner, std::string server,
              WallClock clock = std::chrono::system_clock::now);

  // Read by any thread.
  std::shared_ptr<const Snapshot> snapshot() const;
  std::shared_ptr<const DriftReport> drift() const;
  StreamStatus stream() const;
  // A batch is under way (files may differ from what is confirmed), and
  // how many batches began so far: a drift check that saw either change
  // throws its result away.
  bool BatchUnderWay() const { return under_way_.load(); }
  uint64_t BatchesBegun() const { return begun_.load(); }

  // The store's state at start-up (a recovery that left nginx out of step).
  void SetOutOfStep(bool out_of_step);
  // A reconnect pause of `pause` starts now.
  void PauseStarted(std::chrono::milliseconds pause);
  // The drift check's result; sets the drift gauges.
  void PublishDrift(std::shared_ptr<const DriftReport> report);

  // StoreObserver (the store's thread).
  void BatchBegins(Batch kind) override;
  void Record(const model::WebsiteConfig& website, const errors::Error& err) override;
  void Removed(std::string_view site_file) override;
  void BatchEnds(Batch kind, const errors::Error& whole, bool out_of_step) override;

  // metrics::Sink: noted, then passed on.
  void StreamOpened() override;
  void StreamEnded(metrics::StreamEnd reason) override;
  void EventHandled(metrics::EventType type, bool ok, metrics::Seconds took) override;
  void NginxRun(metrics::NginxCommand command, metrics::NginxResult result, metrics::Seconds took) override;
  void ChangeApplied() override;
  void EventsQueued(size_t count) override;
  void SiteFiles(size_t count) override;
  void PageWrite(metrics::Page page, bool ok) override;
  void ForbiddenPageRestored() override;
  void SitesRefused(size_t count) override;
  void NginxOutOfStep(bool out_of_step) override;
  void FullSyncCompleted(double unix_seconds) override;
  void SiteFilesDrifted(metrics::Drift kind, size_t count) override;

 private:
  // What the end of a batch works from, besides its records.
  struct Ended {
    int64_t now = 0;
    bool full = false;  // a full synchronisation that completed
    int dir = -1;       // the site directory, or -1
    std::vector<int64_t> gone;            // removed sites whose file is gone, sorted
    std::vector<int64_t> beyond;          // sites without detail it named, sorted
    std::vector<int64_t> refused_beyond;  // those whose last record was refused, sorted
    bool Gone(int64_t id) const;
  };

  int64_t Now() const;
  void Publish(std::shared_ptr<const Snapshot> next);
  // The steps of BatchEnds, in order.
  std::vector<int64_t> GoneRemovals(int dir_fd) const;
  void KeepLastRecords();
  void TakeRecordsBeyond(Ended* ended);
  // Returns the batch's refusals.
  std::vector<Refusal> MergeSites(const Snapshot& old, const Ended& ended, Snapshot* next) const;
  void MergeRefusals(const Snapshot& old, const Ended& ended, std::vector<Refusal> refusals, Snapshot* next) const;
  void MergeBeyond(const Snapshot& old, const Ended& ended, Snapshot* next) const;
  // Whether a record of the batch named site `id` (after KeepLastRecords).
  bool Recorded(const Ended& ended, int64_t id) const;

  const std::string site_dir_;
  metrics::Sink* const inner_;
  const WallClock clock_;

  // The store's thread only: the last published snapshot, from which the
  // next is made, and the batch under way.
  std::shared_ptr<const Snapshot> state_;
  struct Pending {
    int64_t id = 0;
    errors::Error err;      // empty: applied
    bool detail = false;    // kept with detail; its texts are in pending_texts_
    uint32_t text = 0;
    uint16_t names_size = 0;
    uint16_t ports_size = 0;
  };
  Batch kind_ = Batch::kRecords;
  std::vector<Pending> pending_;  // records of sites with detail
  std::string pending_texts_;
  // Records of sites without detail, in order (8 bytes each): their ids,
  // and the places among them of those refused.
  std::vector<int64_t> beyond_ids_;
  std::vector<uint32_t> beyond_refused_;
  size_t detail_added_ = 0;     // sites given detail by the batch under way
  std::vector<int64_t> removed_;  // site ids the batch meant to remove

  std::atomic<bool> under_way_{false};
  std::atomic<uint64_t> begun_{0};

  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;     // guarded by mu_
  std::shared_ptr<const DriftReport> drift_;     // guarded by mu_
  StreamStatus stream_;                          // guarded by mu_
};

// The SHA-256 of a file's text with its stamp (open without following a
// link); false when it is not a regular file that can be read.
bool HashFile(int dir_fd, const std::string& name, Sha256* sha, FileStamp* stamp);
// The stamp of a file (lstat); false when it is missing or not a regular file.
bool StampOf(int dir_fd, const std::string& name, FileStamp* stamp);

// The /status document (README, "/status").
std::string StatusJson(const Snapshot& snapshot, const DriftReport* drift, const StreamStatus& stream,
                       pid_t master_pid);

}  // namespace siteagent::controller
