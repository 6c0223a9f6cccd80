// The site file store: keeps the nginx site directory in step with the
// management server's records (one site file per website, tested and
// reloaded with nginx, rolled back from the backup when nginx refuses).
//
// Files: <site dir>/IF_backend_<id> holds the rendered text of website <id>;
// BAK_IF_backend_<id> holds its previous text while a change is tested. Both
// are replaced atomically (a temporary ".tmp.<name>.<random>" renamed over
// the file), so nginx and a crash never see half a file. Every file is
// reached through a descriptor of the site directory and no symbolic link
// is followed (utils/directory.h): a link or special file where a site or
// backup file should be is replaced by a new file, with an ERROR line
// naming it, and a symbolic link in place of the site directory fails the
// change.
//
// A run of website records (several events that arrived together) and a
// full synchronisation are applied as one batch: every changed site file is
// written, nginx is tested and reloaded once. When nginx refuses the batch
// (its test, or its master on reload), the refused records are found by
// testing longer and shorter prefixes of the batch in record order (the
// test alone when the test refused, confirmed reloads when the master did);
// their files are put back and the rest is applied with one reload. Every
// record gets the result it would get if the records were applied one by one
// in order, with nginx's own error text.
//
// A reload counts only when nginx confirms it (see ngcmd::ReloadAndConfirm).
// When files are rolled back after a reload signal may have reached nginx,
// nginx is reloaded again so that it runs what is on disk. Deleted site files
// have no backup: when the reload after a deletion fails they stay removed,
// and an ERROR line says that nginx still serves them.
//
// Once the daemon stops (the stop deadline of the nginx options has
// started) a refused batch is not searched: its files are put back, its
// records are answered "shutting down: not applied", and a full
// synchronisation is answered with an error naming how many were left out.
// The one-by-one pass likewise takes no further record.
//
// Not thread-safe: one event at a time, from the thread serving the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "model/website_config.h"
#include "pkg/ngcmd/ngcmd.h"

namespace siteagent::controller {

class SiteStore {
 public:
  // site_dir is "/etc/nginx/sites-enabled/" in the daemon.
  SiteStore(std::string site_dir, ngcmd::Options nginx);

  // Removes temporary files that an interrupted write left in the site
  // directory. Called once at daemon start.
  void RemoveStaleTemporaryFiles();

  errors::Error generateConfigAndReload(const model::WebsiteConfig& website);
  // Applies a run of records as one batch (a new batch starts where a
  // website comes again); one result per record, in order, each what
  // generateConfigAndReload would have returned had the records been
  // applied one by one (the later record of a website wins on disk).
  std::vector<errors::Error> generateConfigsAndReload(const std::vector<model::WebsiteConfig>& websites);
  errors::Error generateFullConfigAndReload(std::string_view msg);
  errors::Error deleteConfigAndReload(std::string_view msg);

  // The number of site files (IF_backend_*) in the site directory. The
  // directory is listed on first use (0, and listed again next time, when
  // it cannot be read); from then on the count follows the files this store
  // writes and removes, without listing it again.
  size_t SiteFileCount() const;

  // When false, a full synchronisation applies its records one by one (one
  // nginx test and reload per changed record). For benchmarks and tests; the
  // default is true.
  void set_batched_full_sync(bool batched) { batched_full_sync_ = batched; }

 private:
  struct Staged;

  std::string SitePath(int64_t id) const;
  std::string BackupPath(int64_t id) const;
  errors::Error Stage(const model::WebsiteConfig& website, bool take_backup, Staged* staged, bool* changed);
  errors::Error Commit(const Staged& staged);
  errors::Error Rollback(const Staged& staged);
  errors::Error Update(const model::WebsiteConfig& website, bool* reloaded);
  // nginxTestAndReload; notes whether nginx may now run other files than
  // those on disk (a reload signalled and not confirmed).
  errors::Error TestAndReload();
  // When nginx may run other files than those on disk, reloads it again.
  void ReloadWhatIsOnDisk();
  bool RemoveStaleSiteFiles(const std::set<std::string>& expected);
  // Keep the site file names of SiteFileCount in step after this store
  // wrote or removed the file `name` of the site directory itself.
  void NoteWritten(const std::string& name);
  void NoteRemoved(const std::string& name);
  // Whether the daemon stops: a refused batch is then not searched, and a
  // one-by-one full synchronisation takes no further record.
  bool Stopping() const;
  // Returns how many records were left out because the daemon is stopping.
  size_t UpdateAllOneByOne(const std::vector<model::WebsiteConfig>& websites, bool* reloaded);
  // The result of one record of a batch; `unchanged` when its file already
  // held its text.
  struct RecordResult {
    errors::Error err;
    bool unchanged = false;
  };
  // Applies the records as one batch (see the top of this file).
  std::vector<RecordResult> UpdateBatch(const std::vector<model::WebsiteConfig>& websites, bool* reloaded);

  std::string site_dir_;
  ngcmd::Options nginx_;
  bool batched_full_sync_ = true;
  bool out_of_step_ = false;
  // The site file names in the site directory; unset until SiteFileCount
  // first lists it.
  mutable std::optional<std::set<std::string>> site_files_;
};

// ngcmd::TestAndReload; the first error. *signalled: nginx may now run
// other files than those it ran before (a reload signal may have reached it
// and the master did not keep its old generation).
errors::Error nginxTestAndReload(const ngcmd::Options& nginx, bool* signalled = nullptr);

}  // namespace siteagent::controller
