// The site file store: keeps the nginx site directory in step with the
// management server's records (one site file per website, tested and
// reloaded with nginx, put back from the backups when nginx refuses).
//
// Files: <site dir>/IF_backend_<id> holds the rendered text of website <id>;
// BAK_IF_backend_<id> is a second link to a site file's previous version
// while a change or removal of it is tested. Site files are replaced
// atomically (a temporary ".tmp.<name>.<random>" renamed over the file), so
// nginx and a crash never see half a file. Every file is reached through a
// descriptor of the site directory and no symbolic link is followed
// (utils/directory.h): a link or special file where a site or backup file
// should be is replaced by a new file, with an ERROR line naming it, and a
// symbolic link in place of the site directory fails the change.
//
// Every change is a batch, applied by one engine: a single record is a
// batch of one, a run of records (several events that arrived together) a
// batch, a full synchronisation a batch with the removal of the site files
// it does not list, a deletion a batch of removals. The plan (plan.h) finds
// the records whose file changes; every changed file is backed up, written
// (rendered a chunk at a time) or removed, and nginx is tested and reloaded
// once. When nginx refuses the batch (its test, or its master on reload),
// the refused records are found by testing longer and shorter prefixes of
// the batch in record order (the test alone when the test refused,
// confirmed reloads when the master did); their files are put back and the
// rest is applied with one reload. Every record gets the result it would
// get if the records were applied one by one in order, with nginx's own
// error text.
//
// A record is blamed only on nginx's evidence (the error's kind): its test
// refused, or its master refused (kMasterRefused). A failure that never
// reached a master that read the files (no master, a process that is not
// the master, a reload not confirmed, nginx not started or out of time)
// fails the batch as a whole with its reason.
//
// Every batch is a transaction (journal.h): its journal is durable before
// the first file changes, marked committed once nginx runs the batch, and
// removed with the backups before the answer. RecoverInterruptedChange
// rolls back at start what a crash left; a batch whose files could not be
// put back keeps its journal, and every later batch rolls it back first.
//
// A site file that another user owns or may write (utils::Trusted) is
// never kept, backed up or put back: an unchanged record writes its text
// again into a file of the daemon's own without running nginx, a changed
// one replaces it, and a refusal removes it.
//
// An answer that fails means nothing changed: a deletion that nginx does
// not apply, a file that cannot be written (disk full, I/O error), and a
// full synchronisation that nginx refuses even with none of its records
// written (no master, a broken file elsewhere) put every file back,
// removals included, and return the reason. A full synchronisation leaves a
// record out, with a WARN line, only when nginx passes without it and
// refuses it after the records before it. Stale entries of a full
// synchronisation that are not regular files at the top of the directory
// (links, subdirectories and what is in them) are removed beforehand,
// without a backup.
//
// A reload counts only when nginx confirms it (see ngcmd::TestAndReload).
// When files are put back after a reload signal may have reached nginx,
// nginx is reloaded again so that it runs what is on disk. When a file
// cannot be put back, its backup is kept and an ERROR line says where.
//
// Once the daemon stops (the stop deadline of the nginx options has
// started) a refused batch is not searched: its files are put back, its
// records are answered "shutting down: not applied", and a full
// synchronisation is answered with an error naming how many were left out.
//
// A record whose site file already holds its text changes nothing and runs
// no nginx; the text is compared by length and SHA-256. The site directory
// stays open while its path names it, and the fingerprint of a file read
// for a record is remembered while the file's device, inode, size and times
// stay the same (and only once the file had not changed for two seconds
// when it was read), so a record that comes again costs two stat calls.
//
// Not thread-safe: one event at a time, from the thread serving the stream.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/journal.h"
#include "controller/plan.h"
#include "lib/errors/errors.h"
#include "model/website_config.h"
#include "model/website_list.h"
#include "pkg/ngcmd/ngcmd.h"
#include "utils/directory.h"

namespace siteagent::controller {

class SiteFiles;  // the files of one batch (store.cc)

// Told, on the store's thread, what each change of the site directory did
// (controller/status.h keeps the node's status from it). For every batch:
// BatchBegins before any file changes, then Record for each record in
// order (none when the batch failed as a whole) and Removed for each site
// file it meant to remove (a failed deletion may have removed it all the
// same: look at the disk), then BatchEnds once its results are known.
class StoreObserver {
 public:
  enum class Batch { kRecords, kFullSync, kDeletion };
  virtual ~StoreObserver() = default;
  virtual void BatchBegins(Batch kind) = 0;
  // `err` empty: the site file holds the record's text (written or
  // unchanged), confirmed by nginx when it was written.
  virtual void Record(const model::WebsiteConfig& website, const errors::Error& err) = 0;
  virtual void Removed(std::string_view site_file) = 0;
  // `whole`: the batch failed as a whole (nothing of it applied), or the
  // deletion was not applied. `out_of_step`: disk and nginx may differ.
  virtual void BatchEnds(Batch kind, const errors::Error& whole, bool out_of_step) = 0;
};

class SiteStore {
 public:
  // The wall clock, against which the times of site files are read.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // site_dir is "/etc/nginx/sites-enabled/" in the daemon.
  SiteStore(std::string site_dir, ngcmd::Options nginx, Clock clock = std::chrono::system_clock::now);

  // Removes temporary files that an interrupted write left in the site
  // directory. Called once at daemon start.
  void RemoveStaleTemporaryFiles();

  // Replaces every site file (IF_backend_*) that is not trusted (another
  // owner, or writable by group or others: utils::Trusted) with a new file
  // of the daemon's own holding the same text, with an ERROR line naming
  // it, its owner and its mode; the next record or full synchronisation
  // writes its text. Called once at daemon start.
  void ReplaceUntrustedSiteFiles();

  // Settles what a crash in the middle of a batch left (journal.h), once at
  // daemon start before any change: a change not committed is rolled back
  // (a WARN line names the sites put back, "Rolled back an interrupted
  // change; sites put back: 1 2") and, when something was put back, nginx
  // is tested and reloaded so that it runs what is on disk (when that fails
  // with a master running, an ERROR line, and nginx counts as out of step).
  // A backup that no journal names is left, with a WARN line. When the
  // roll-back fails, an ERROR line says why and every batch first tries it
  // again, failing with its error while it fails.
  void RecoverInterruptedChange();

  // Applies one record (a batch of one).
  errors::Error generateConfigAndReload(const model::WebsiteConfig& website);
  // Applies a run of records as one batch (a new batch starts where a
  // website comes again); one result per record, in order, each what
  // generateConfigAndReload would have returned had the records been
  // applied one by one (the later record of a website wins on disk).
  std::vector<errors::Error> generateConfigsAndReload(const model::WebsiteList& websites);
  // Makes the site files those of `websites`; fails, with nothing changed,
  // when no file can be applied (see the top of this file).
  errors::Error generateFullConfigAndReload(const model::WebsiteList& websites);
  // Removes the site files of the ids; fails, with nothing changed, when
  // nginx does not apply it or a file of an id is a directory.
  errors::Error deleteConfigAndReload(const std::vector<uint64_t>& website_ids);

  // `hook` runs, on the calling thread, when a batch is about to write
  // files and run nginx (never for records that change nothing); nullptr
  // removes it.
  void OnApply(std::function<void()> hook) { on_apply_ = std::move(hook); }

  // Told about every batch from now on (nullptr: nobody); must outlive the
  // store or be removed first.
  void SetObserver(StoreObserver* observer) { observer_ = observer; }
  // Whether disk and the running nginx may differ (a reload signalled and
  // not confirmed, or files put back after one).
  bool OutOfStep() const { return out_of_step_; }

  // The number of site files (IF_backend_*) in the site directory. The
  // directory is listed on first use (0, and listed again next time, when
  // it cannot be read); from then on the count follows the files this store
  // writes and removes, without listing it again.
  size_t SiteFileCount() const;

 private:
  enum class BatchKind { kRecords, kFullSync, kDeletion };
  // What a batch did, record by record, without a structure per record:
  // the records that failed before nginx ran, the plan, and the search's
  // outcome (outcome.whole: nothing of the batch is applied, see
  // SearchOutcome::whole, or a deletion nginx does not apply).
  struct BatchResult {
    BatchKind kind = BatchKind::kRecords;
    errors::Error unstarted;  // the batch could not start: every record's result
    std::vector<std::pair<uint32_t, errors::Error>> failed;  // ascending
    Plan plan;
    SearchOutcome outcome;
    std::map<uint32_t, std::string> texts;  // changes' rendered texts, by record, while few
    // Per change: planning found a regular file of the daemon's own at its
    // site, so the slot needs no second look.
    std::vector<bool> seen_backed;

    errors::Error ResultOf(uint32_t record) const;
    // Its file already held its text (and the record did not fail).
    bool Unchanged(uint32_t record) const;
    bool Failed(uint32_t record) const;
    void Fail(uint32_t record, errors::Error err);

   private:
    std::vector<std::pair<uint32_t, errors::Error>>::const_iterator FailedAt(uint32_t record) const;
  };

  // nginxTestAndReload; notes whether nginx may now run other files than
  // those on disk (a reload signalled and not confirmed).
  errors::Error TestAndReload();
  // When nginx may run other files than those on disk, reloads it again.
  void ReloadWhatIsOnDisk();
  // Rolls back the journal of a batch that could not be put back, if any
  // (journal_pending_); its error while that fails.
  errors::Error SettleJournal(const utils::Directory& dir);
  // Logs what Recover found; its put-back sites, made durable, mean the
  // caches no longer hold.
  void NoteRecovery(const Recovery& recovery);
  // expected: the ids of the sync's records, sorted.
  void RemoveStaleSiteFiles(const std::vector<int64_t>& expected, std::vector<std::string>* top);
  // The site directory, kept open while its path names the same
  // directory (one lstat per batch instead of opening it again).
  errors::Error SiteDir(const utils::Directory** dir);
  // The fingerprint of site file `name` (std::nullopt when there is none,
  // or it is a link or special file), read from the disk unless known_
  // says its text is known; `remember`: keep what was read in known_.
  // *trusted: false for a regular file that is not (utils::Trusted), which
  // is never remembered.
  errors::Error OldText(const utils::Directory& dir, int64_t id, bool remember, std::optional<Fingerprint>* text,
                        bool* trusted);
  // Keeps SiteFileCount in step after this store made (+1) or removed (-1)
  // the file `name` of the site directory itself.
  void NoteCount(std::string_view name, int delta);
  // Whether the daemon stops: a refused batch is then not searched.
  bool Stopping() const;
  // Writes again, into files of the daemon's own, the unchanged texts of
  // the sites of `untrusted` that the batch does not change (their
  // results get the write's error).
  void RewriteUntrusted(const utils::Directory& dir, const model::WebsiteList& websites,
                        const std::set<int64_t>& untrusted, BatchResult* out);
  // Renders each record and reads its site's file once: out->plan, and the
  // records that fail.
  void PlanBatch(const utils::Directory& dir, const model::WebsiteList& websites, BatchKind kind,
                 BatchResult* out);
  // Tells the observer, if any, what the batch of `websites` and
  // `removals` did (after its BatchBegins).
  void TellObserver(StoreObserver::Batch kind, const model::WebsiteList& websites, const BatchResult& result,
                    const std::vector<std::string>& removals);
  // Applies the records and removes the files `removals` as one batch (see
  // the top of this file).
  BatchResult ApplyBatch(const model::WebsiteList& websites, const std::vector<std::string>& removals,
                         BatchKind kind);
  // The batch's slots: one per removal (first, *first_site of them) and
  // one per site a change touches (*slot_of, per change). False, with
  // out->outcome saying why, when a file's state cannot be read.
  bool AddSlots(const utils::Directory& dir, const model::WebsiteList& websites,
                const std::vector<std::string>& removals, SiteFiles* files, size_t* first_site,
                std::vector<uint32_t>* slot_of, BatchResult* out);
  // Asks nginx what `probe` asks of the files now on disk (plan.h).
  Verdict Ask(Probe probe);
  // Commits the batch the search committed, or puts its files back; ends
  // its transaction.
  void Settle(SiteFiles* files, bool asked, BatchResult* out);

  std::string site_dir_;
  ngcmd::Options nginx_;
  Clock clock_;
  bool out_of_step_ = false;
  // A batch's journal is left in the site directory (its roll-back failed).
  bool journal_pending_ = false;
  std::function<void()> on_apply_;
  StoreObserver* observer_ = nullptr;
  utils::Directory dir_;
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  // What site files held when a record batch last read them, by website
  // id, with the file's identity and times: while these stay the same the
  // file is not read again. Only a file that had not changed for
  // kSettled when it was read is kept, so that a change within the file
  // system's timestamp granularity cannot go unseen.
  struct KnownText {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    Fingerprint text;
  };
  static constexpr auto kSettled = std::chrono::seconds(2);
  std::map<int64_t, KnownText> known_;
  // The number of site files in the site directory; unset until
  // SiteFileCount first lists it.
  mutable std::optional<size_t> site_file_count_;
};

// ngcmd::TestAndReload; the first error. *signalled: nginx may now run
// other files than those it ran before (a reload signal may have reached it
// and the master did not keep its old generation).
errors::Error nginxTestAndReload(const ngcmd::Options& nginx, bool* signalled = nullptr);

}  // namespace siteagent::controller
