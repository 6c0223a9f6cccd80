// The drift check: compares each site file with what the daemon last
// confirmed for it in this run (StatusModel's snapshot) and publishes a
// DriftReport; it never writes a file (the next record or full
// synchronisation does).
//
// Kinds: `changed` (the text differs from the confirmed SHA-256),
// `missing` (a confirmed site's file is gone) and, once a full
// synchronisation completed in this run, `unknown` (an IF_backend_* file of
// a site that no record of this run named). A file of a site that no record
// of this run confirmed is `unconfirmed` (listed with its SHA-256), not
// drift. Sites beyond the status model's detail cap are not checked.
//
// Cost: one directory listing and one lstat per site file; a file is read
// only when its size, mtime or ctime differ from those of the confirmed
// text or of the last read. A check that overlaps a batch (one under way,
// or one that began meanwhile) throws its result away, so a file written
// but not yet confirmed never shows as drift.
//
// Log: one WARN line per file when it starts to differ (logger
// "controller"), none while it stays so.
//
// Not thread-safe: one check at a time (the schedule's entry skips a run
// while the previous one goes on).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "controller/status.h"

namespace siteagent::controller {

class DriftCheck {
 public:
  DriftCheck(std::string site_dir, StatusModel* model);

  // One check; false when it was skipped (a batch under way, or the site
  // directory cannot be read).
  bool Run();

  // Files read (hashed) so far: for tests and the benchmark.
  uint64_t files_read() const { return files_read_; }

 private:
  struct Look {
    FileStamp stamp;
    Sha256 sha256{};
  };
  // What a check found: the drifted files, and the sites whose file it
  // read or whose last look it used.
  struct Findings {
    std::vector<DriftedFile> found;
    std::vector<int64_t> examined;
  };
  // The files on disk (sorted ids) against the snapshot; fills the
  // report's unconfirmed files.
  Findings Compare(int dir_fd, const Snapshot& snap, const std::vector<int64_t>& on_disk, DriftReport* report);
  // Counts and logs what drifted (once while it stays so), forgets looks
  // no longer needed, and publishes the report.
  void Publish(Findings findings, std::shared_ptr<DriftReport> report);
  // The SHA-256 of `id`'s file with stamp `stamp`, read unless the last
  // look saw the same stamp.
  bool ShaOf(int dir_fd, int64_t id, const FileStamp& stamp, Sha256* sha);

  const std::string site_dir_;
  StatusModel* const model_;
  uint64_t files_read_ = 0;
  std::unordered_map<int64_t, Look> looks_;           // files read, by site id
  std::unordered_map<int64_t, DriftedFile> drifting_;  // files that differed at the last check
};

}  // namespace siteagent::controller
