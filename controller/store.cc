#include "controller/store.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "controller/journal.h"
#include "controller/plan.h"
#include "controller/render.h"
#include "lib/log/log.h"
#include "lib/sdnotify/sdnotify.h"
#include "pkg/ngcmd/process.h"
#include "utils/directory.h"
#include "utils/file.h"

namespace siteagent::controller {
namespace {

using errors::Error;

log::Logger* const logger = log::GetLogger("controller");

constexpr std::string_view kSitePrefix = "IF_backend_";
constexpr std::string_view kBackupPrefix = "BAK_IF_backend_";

// The names of a website's site file and backup file ("IF_backend_7"); ids
// come signed from records and unsigned from deletions.
template <typename Id>
std::string SiteFileName(Id id) {
  return fmt::format("{}{}", kSitePrefix, id);
}
template <typename Id>
std::string BackupFileName(Id id) {
  return fmt::format("{}{}", kBackupPrefix, id);
}
constexpr std::string_view kTempPrefix = ".tmp.";
constexpr mode_t kSiteFileMode = 0644;
constexpr char kNoChanges[] = "No changes in the new website config, skip nginx -s reload";

// Opens the site directory, made when missing; a symbolic link there is
// refused (see utils::Directory).
Error OpenSiteDir(const std::string& site_dir, utils::Directory* dir) {
  if (Error err = utils::EnsureDir(site_dir)) return err;
  return utils::Directory::Open(site_dir, dir);
}

// A link or special file that another user left where a site or backup
// file should be was replaced, not followed: an ERROR line names it.
void LogDisplaced(const std::vector<utils::Displaced>& displaced) {
  for (const utils::Displaced& d : displaced) logger->Errorf("{}", utils::DisplacedText(d));
}

// The files of one batch, changed and put back file by file. Each file the
// batch touches is a slot: what it held at the start (a regular file, or
// nothing the batch can restore) and what it holds now (that original, a
// record's text, or nothing). Before a regular file is first changed or
// removed, its backup name BAK_<name> is made a second link to it, so the
// backup costs no copy and no space, and putting it back is one rename that
// keeps its bytes, owner and mode. Texts are rendered when written, a chunk
// of files at a time, so neither the rendered set nor the old texts are
// held.
//
// The batch is a transaction (journal.h): its journal, naming every slot,
// is durable before the first file changes; Commit marks it committed once
// nginx runs the batch; Finish removes the backups and the journal.
class SiteFiles {
 public:
  static constexpr size_t kOriginal = SIZE_MAX;
  static constexpr size_t kRemoved = SIZE_MAX - 1;

  using Render = std::function<Error(size_t record, std::string* text)>;
  using Note = std::function<void(const std::string& name, bool present)>;

  SiteFiles(const utils::Directory& dir, Render render, Note note)
      : dir_(dir), render_(std::move(render)), note_(std::move(note)) {}

  // Adds the file `name`; `regular`: a regular file is there now (it is
  // backed up before it changes), `present`: anything is. Returns its slot.
  size_t Add(std::string name, bool regular, bool present) {
    Slot slot;
    slot.name = std::move(name);
    slot.regular = regular;
    slot.present = present;
    slots_.push_back(std::move(slot));
    return slots_.size() - 1;
  }
  size_t size() const { return slots_.size(); }

  // Brings every slot to `want` (kOriginal, kRemoved or a record): the
  // journal first (once), then the backups of the files about to change,
  // made durable, then removals and restores, then the writes. On an error
  // the slots keep what was done so far (RestoreAll puts it back).
  Error Apply(const std::vector<size_t>& want) {
    if (!journaled_ && !slots_.empty()) {
      if (Error err = WriteJournal(/*committed=*/false)) return err;
      journaled_ = true;
    }
    bool linked = false;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (want[i] == slots_[i].current || want[i] == kOriginal) continue;
      const bool had = slots_[i].backed_up;
      if (Error err = Backup(slots_[i])) return err;
      linked = linked || (slots_[i].backed_up && !had);
    }
    // A file's backup is on disk before the file changes.
    if (linked) {
      if (Error err = dir_.Sync()) return err;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (want[i] == slot.current) continue;
      if (want[i] == kOriginal) {
        if (Error err = Restore(slot)) return err;
      } else if (want[i] == kRemoved) {
        if (Error err = Backup(slot)) return err;
        if (slot.current != kOriginal || slot.present) {
          if (Error err = dir_.Remove(slot.name)) return err;
          note_(slot.name, false);
        }
        slot.current = kRemoved;
      }
    }
    std::vector<std::pair<size_t, std::string>> chunk;
    size_t chunk_bytes = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (want[i] == slots_[i].current || want[i] == kOriginal || want[i] == kRemoved) continue;
      if (Error err = Backup(slots_[i])) return err;
      std::string text;
      if (Error err = render_(want[i], &text)) return err;
      chunk_bytes += text.size();
      chunk.emplace_back(i, std::move(text));
      if (chunk.size() >= kChunkFiles || chunk_bytes >= kChunkBytes) {
        if (Error err = Write(chunk, want)) return err;
        chunk.clear();
        chunk_bytes = 0;
      }
    }
    return Write(chunk, want);
  }

  // Puts every slot back as it was; a slot that cannot be put back keeps
  // its backup, with an ERROR line naming it. Returns the first error.
  Error RestoreAll() {
    Error first;
    for (Slot& slot : slots_) {
      if (slot.current == kOriginal) continue;
      if (Error err = Restore(slot)) {
        if (slot.backed_up) {
          logger->Errorf("Failed to roll back {}; its previous content is kept in {}", dir_.PathOf(slot.name),
                         dir_.PathOf(BackupName(slot.name)));
        }
        if (!first) first = err;
      }
    }
    return first;
  }

  // The commit point, once nginx runs the batch: the journal says so.
  Error Commit() {
    if (!journaled_) return {};
    return WriteJournal(/*committed=*/true);
  }

  // Ends the batch once it is committed (Commit) or every slot is back as
  // it was (RestoreAll): removes the backups, then the journal, each made
  // durable. On an error the journal stays for Recover; false then.
  bool Finish(bool committed) {
    bool ok = true;
    bool removed = false;
    for (Slot& slot : slots_) {
      if (!slot.backed_up || (!committed && slot.current != kOriginal)) continue;
      if (Error err = dir_.Remove(BackupName(slot.name))) {
        logger->Warn(err);
        ok = false;
        continue;
      }
      removed = true;
      slot.backed_up = false;
    }
    if (!journaled_) return ok;
    if (!ok) return false;
    if (Error err = removed ? dir_.Sync() : Error()) {
      logger->Warn(err);
      return false;
    }
    if (Error err = RemoveJournal(dir_)) {
      logger->Warn(err);
      return false;
    }
    journaled_ = false;
    return true;
  }

 private:
  // Up to this many files (or bytes) are rendered and written together.
  static constexpr size_t kChunkFiles = 512;
  static constexpr size_t kChunkBytes = 4 << 20;

  struct Slot {
    std::string name;   // its backup is BackupName(name)
    bool regular = false;
    bool present = false;
    bool backed_up = false;   // the backup name links the original
    size_t current = kOriginal;
  };

  // Links the backup name to the original file before it first changes. A
  // link or special file that another user left at the backup name is
  // removed first (never followed), with an ERROR line.
  Error Backup(Slot& slot) {
    if (!slot.regular || slot.backed_up || slot.current != kOriginal) return {};
    const std::string backup = BackupName(slot.name);
    struct stat st {};
    bool exists = false;
    if (Error err = dir_.Stat(backup, &st, &exists)) return err;
    if (exists) {
      if (S_ISDIR(st.st_mode)) return errors::Errorf("{} is dir", dir_.PathOf(backup));
      if (Error err = dir_.Remove(backup)) return err;
      if (!S_ISREG(st.st_mode)) LogDisplaced({{dir_.PathOf(backup), utils::FileKind(st.st_mode)}});
    }
    if (Error err = dir_.Link(slot.name, backup)) return err;
    slot.backed_up = true;
    return {};
  }

  // The journal of the slots (the text alone: a batch of many sites holds
  // no second list of their names).
  Error WriteJournal(bool committed) const {
    return WriteJournalText(dir_, EncodeJournal(committed, slots_.size(), [this](size_t i) {
                              return Journal::File{slots_[i].name, slots_[i].regular};
                            }));
  }

  Error Restore(Slot& slot) {
    if (slot.current == kOriginal) return {};
    if (slot.regular) {
      struct stat st {};
      bool exists = false;
      if (Error err = dir_.Stat(slot.name, &st, &exists)) return err;
      if (exists && S_ISDIR(st.st_mode)) return errors::Errorf("{} is dir", dir_.PathOf(slot.name));
      if (Error err = dir_.Rename(BackupName(slot.name), slot.name)) return err;
      slot.backed_up = false;
      note_(slot.name, true);
    } else if (slot.current != kRemoved) {
      // The batch wrote this file where there was none (or a link, which
      // is not brought back): it goes.
      if (Error err = dir_.Remove(slot.name)) return err;
      note_(slot.name, false);
    }
    slot.current = kOriginal;
    return {};
  }

  Error Write(const std::vector<std::pair<size_t, std::string>>& chunk, const std::vector<size_t>& want) {
    std::vector<utils::FileReplacement> files;
    files.reserve(chunk.size());
    for (const auto& [slot, text] : chunk) files.push_back({slots_[slot].name, text, kSiteFileMode});
    size_t replaced = 0;
    std::vector<utils::Displaced> displaced;
    Error err = dir_.ReplaceAll(files, kTempPrefix, &replaced, &displaced);
    LogDisplaced(displaced);
    for (size_t w = 0; w < replaced; ++w) {
      Slot& slot = slots_[chunk[w].first];
      slot.current = want[chunk[w].first];
      note_(slot.name, true);
    }
    return err;
  }

  const utils::Directory& dir_;
  Render render_;
  Note note_;
  std::vector<Slot> slots_;
  bool journaled_ = false;  // the journal names the slots
};

// Who refused a change, by the error's kind: nginx's test, nginx's master,
// or nobody that read the files (no master, a process that is not the
// master, a reload not confirmed, nginx not started or out of time), which
// blames no record.
enum class Refuser { kTest, kMaster, kNobody };
Refuser RefuserOf(const Error& err) {
  switch (err.kind()) {
    case errors::Kind::kExited:
    case errors::Kind::kOther:
      return Refuser::kTest;
    case errors::Kind::kMasterRefused:
      return Refuser::kMaster;
    default:
      return Refuser::kNobody;
  }
}

}  // namespace

Error nginxTestAndReload(const ngcmd::Options& nginx, bool* signalled) {
  ngcmd::ApplyOutcome outcome;
  Error err = ngcmd::TestAndReload(nginx, &outcome);
  // A master that refused runs what it ran before: once the files are put
  // back, nginx matches the disk again without a reload.
  if (signalled) *signalled = outcome.signalled && !outcome.master_kept_old;
  return err;
}

SiteStore::SiteStore(std::string site_dir, ngcmd::Options nginx, Clock clock)
    : site_dir_(std::move(site_dir)), nginx_(std::move(nginx)), clock_(std::move(clock)) {}

Error SiteStore::SiteDir(const utils::Directory** dir) {
  struct stat st {};
  if (dir_.is_open() && ::lstat(site_dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dir_dev_ &&
      st.st_ino == dir_ino_) {
    *dir = &dir_;
    return {};
  }
  dir_ = utils::Directory();
  utils::Directory fresh;
  if (Error err = OpenSiteDir(site_dir_, &fresh)) return err;
  bool exists = false;
  if (Error err = fresh.Stat(".", &st, &exists)) return err;
  dir_ = std::move(fresh);
  dir_dev_ = st.st_dev;
  dir_ino_ = st.st_ino;
  *dir = &dir_;
  return {};
}

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::system_clock::time_point TimeOf(const timespec& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

Error SiteStore::OldText(const utils::Directory& dir, int64_t id, bool remember, std::optional<Fingerprint>* text,
                         bool* trusted) {
  text->reset();
  *trusted = true;
  const std::string name = SiteFileName(id);
  struct stat st {};
  // Only a remembered text needs the file's status first; a read takes it
  // from the descriptor.
  if (const auto known = known_.find(id); known != known_.end()) {
    bool exists = false;
    if (Error err = dir.Stat(name, &st, &exists)) return err;
    const KnownText& k = known->second;
    if (exists && S_ISREG(st.st_mode) && st.st_dev == k.dev && st.st_ino == k.ino && st.st_size == k.size &&
        SameTime(st.st_mtim, k.mtime) && SameTime(st.st_ctim, k.ctime)) {
      *text = k.text;
      return {};
    }
    known_.erase(known);
    if (!exists) return {};
  }
  const auto read_at = clock_();
  std::string old;
  bool regular = false;
  // Only a regular file is read; a link or special file there is replaced.
  if (Error err = dir.ReadRegular(name, &old, &regular, &st)) return err;
  if (!regular) return {};
  *text = FingerprintOf(old);
  *trusted = utils::Trusted(st);
  if (remember && *trusted && read_at - TimeOf(st.st_ctim) >= kSettled) {
    known_[id] = KnownText{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, **text};
  }
  return {};
}

void SiteStore::RemoveStaleTemporaryFiles() {
  const std::string site_temp = fmt::format("{}{}", kTempPrefix, kSitePrefix);
  const std::string backup_temp = fmt::format("{}{}", kTempPrefix, kBackupPrefix);
  std::vector<std::string> removed;
  std::vector<Error> failures;
  utils::Directory dir;
  if (utils::Directory::Open(site_dir_, &dir)) return;  // a missing directory holds none
  dir.RemoveTemporaryFiles({site_temp, backup_temp}, &removed, &failures);
  for (const auto& path : removed) logger->Infof("Removed stale temporary file {}", path);
  for (const auto& err : failures) logger->Warn(err);
}

Error SiteStore::TestAndReload() {
  bool signalled = false;
  Error err = nginxTestAndReload(nginx_, &signalled);
  if (err.ok()) {
    out_of_step_ = false;
  } else if (signalled) {
    out_of_step_ = true;
  }
  return err;
}

void SiteStore::ReloadWhatIsOnDisk() {
  if (!out_of_step_) return;
  if (Error err = TestAndReload()) {
    logger->Errorf("nginx may not run the site files on disk until a later reload succeeds: {}", err);
  }
}

void SiteStore::NoteRecovery(const Recovery& recovery) {
  for (const std::string& problem : recovery.problems) logger->Errorf("{}", problem);
  if (recovery.put_back.empty()) return;
  std::string ids;
  for (const std::string& name : recovery.put_back) {
    if (!ids.empty()) ids += ' ';
    ids += std::string_view(name).substr(std::min(name.size(), kSitePrefix.size()));
  }
  logger->Warnf("Rolled back an interrupted change; sites put back: {}", ids);
  known_.clear();
  site_files_.reset();
}

void SiteStore::RecoverInterruptedChange() {
  utils::Directory dir;
  if (utils::Directory::Open(site_dir_, &dir)) return;  // a missing directory holds no change
  Recovery recovery;
  const Error err = Recover(dir, /*orphans=*/true, &recovery);
  NoteRecovery(recovery);
  for (const std::string& backup : recovery.orphan_backups) {
    logger->Warnf("Left the backup {} alone: no interrupted change names it, and it may be the only copy of its site",
                  backup);
  }
  if (err) {
    logger->Errorf("Failed to roll back an interrupted change: {}", err);
    journal_pending_ = true;
    return;
  }
  if (recovery.put_back.empty()) return;
  // nginx may have been reloaded with the change: it is made to run what is
  // on disk. A slow nginx must not make the service manager give up.
  sdnotify::ExtendTimeout(std::chrono::duration_cast<std::chrono::microseconds>(3 * nginx_.timeout),
                          "reloading nginx after rolling back an interrupted change");
  if (Error reload = TestAndReload(); reload && reload.kind() != errors::Kind::kNoMaster) {
    // With no master, nginx reads the disk when it starts.
    logger->Errorf("nginx may not run the site files on disk until a later reload succeeds: {}", reload);
    out_of_step_ = true;
  }
}

Error SiteStore::SettleJournal(const utils::Directory& dir) {
  if (!journal_pending_) return {};
  Recovery recovery;
  const Error err = Recover(dir, /*orphans=*/false, &recovery);
  NoteRecovery(recovery);
  if (err) return err;
  journal_pending_ = false;
  if (!recovery.put_back.empty()) {
    out_of_step_ = true;
    ReloadWhatIsOnDisk();
  }
  return {};
}

// Walks the site directory like a tree walk that does not follow links:
// each directory is visited before its entries, entries in lexical order.
// Removes every entry named "IF_backend_..." that is not expected (a
// directory only when empty), except the regular files at the top, which
// are only listed in *top (the batch removes them with a backup).
void SiteStore::RemoveStaleSiteFiles(const std::set<std::string>& expected, std::vector<std::string>* top) {
  utils::Directory root;
  auto visit = [&](const utils::Directory& parent, const std::string& name, bool regular) {
    if (expected.contains(name)) return;
    if (name.size() < kSitePrefix.size() || !name.starts_with(kSitePrefix)) return;
    if (&parent == &root && regular) {
      top->push_back(name);
      return;
    }
    if (Error err = parent.Remove(name)) {
      logger->Warn(err);
    } else if (&parent == &root) {
      NoteRemoved(name);
    }
  };
  // Every directory is reached through its parent's descriptor, so a link
  // put in place of one is removed (when its name says so), never entered.
  auto walk = [&](auto& self, const utils::Directory& dir) -> void {
    std::vector<std::string> names;
    if (dir.Names(&names)) return;  // an unreadable directory is skipped
    for (const auto& name : names) {
      struct stat st {};
      bool exists = false;
      if (dir.Stat(name, &st, &exists) || !exists) continue;  // vanished
      if (!S_ISDIR(st.st_mode)) {
        visit(dir, name, S_ISREG(st.st_mode));
        continue;
      }
      utils::Directory child;
      std::vector<std::string> child_names;
      if (dir.OpenChild(name, &child) || child.Names(&child_names)) continue;
      visit(dir, name, false);
      self(self, child);
    }
  };
  if (!utils::Directory::Open(site_dir_, &root)) walk(walk, root);
}

void SiteStore::RewriteUntrusted(const utils::Directory& dir, const std::vector<model::WebsiteConfig>& websites,
                                 const Plan& plan, const std::set<int64_t>& untrusted, BatchResult* out) {
  std::set<int64_t> unchanged = untrusted;
  // A site the batch changes gets a new file anyway.
  for (const Plan::Change& change : plan.changes) unchanged.erase(change.id);
  for (size_t i = 0; i < websites.size() && !unchanged.empty(); ++i) {
    const int64_t id = websites[i].Id;
    if (out->records[i].err || !unchanged.contains(id)) continue;
    unchanged.erase(id);
    // nginx reads the same text from it: it is not run.
    std::string text;
    Error err = generateNginxConfig(websites[i], &text);
    std::vector<utils::Displaced> displaced;
    if (!err) err = dir.Replace({SiteFileName(id), text, kSiteFileMode}, kTempPrefix, &displaced);
    LogDisplaced(displaced);
    if (err) out->records[i].err = err;
  }
}

void SiteStore::ReplaceUntrustedSiteFiles() {
  utils::Directory dir;
  std::vector<std::string> names;
  if (utils::Directory::Open(site_dir_, &dir) || dir.Names(&names)) return;  // nothing to replace
  for (const std::string& name : names) {
    if (!name.starts_with(kSitePrefix)) continue;
    // Only a file that fails the rule is read.
    struct stat st {};
    bool exists = false;
    if (dir.Stat(name, &st, &exists) || !exists || !S_ISREG(st.st_mode) || utils::Trusted(st)) continue;
    std::string text;
    bool regular = false;
    if (dir.ReadRegular(name, &text, &regular, &st) || !regular) continue;
    std::vector<utils::Displaced> displaced;
    if (Error err = dir.Replace({name, text, kSiteFileMode}, kTempPrefix, &displaced)) logger->Error(err);
    LogDisplaced(displaced);
  }
}

SiteStore::BatchResult SiteStore::ApplyBatch(const std::vector<model::WebsiteConfig>& websites,
                                             const std::vector<std::string>& removals, BatchKind kind) {
  BatchResult out;
  out.records.resize(websites.size());
  if (kind == BatchKind::kFullSync) known_.clear();  // it reads every file anyway
  const utils::Directory* site_dir = nullptr;
  if (Error err = SiteDir(&site_dir)) {
    for (RecordResult& result : out.records) result.err = err;
    out.whole = err;
    return out;
  }
  const utils::Directory& dir = *site_dir;
  // A batch that could not be put back is settled before anything else
  // changes (its journal must not be overwritten).
  if (Error err = SettleJournal(dir)) {
    for (RecordResult& result : out.records) result.err = err;
    out.whole = err;
    return out;
  }

  // The plan: each record's text is rendered and compared by fingerprint,
  // each site's file read once, one at a time.
  std::vector<PlanRecord> planned(websites.size());
  std::map<int64_t, Fingerprint> disk;
  std::set<int64_t> read;
  // Sites whose file is not trusted: it is never backed up (a roll-back
  // never puts it back), and it is written even when its text is unchanged.
  std::set<int64_t> untrusted;
  for (size_t i = 0; i < websites.size(); ++i) {
    const model::WebsiteConfig& website = websites[i];
    planned[i].id = website.Id;
    std::string text;
    Error err = ValidateWebsite(website);
    if (!err) err = generateNginxConfig(website, &text);
    if (!err && !read.contains(website.Id)) {
      std::optional<Fingerprint> old;
      bool trusted = true;
      err = OldText(dir, website.Id, kind == BatchKind::kRecords, &old, &trusted);
      if (!err) {
        read.insert(website.Id);
        if (old) disk[website.Id] = *old;
        if (!trusted) untrusted.insert(website.Id);
      }
    }
    if (err) {
      planned[i].err = err;
      out.records[i].err = err;
      continue;
    }
    planned[i].text = FingerprintOf(text);
  }
  const Plan plan = MakePlan(planned, disk);
  planned.clear();
  planned.shrink_to_fit();
  read.clear();
  if (!untrusted.empty()) RewriteUntrusted(dir, websites, plan, untrusted, &out);

  // The transaction: a slot per removal and per site a change touches.
  SiteFiles files(
      dir,
      [&](size_t record, std::string* text) { return generateNginxConfig(websites[record], text); },
      [this](const std::string& name, bool present) { present ? NoteWritten(name) : NoteRemoved(name); });
  for (const std::string& name : removals) {
    struct stat st {};
    bool exists = false;
    if (Error err = dir.Stat(name, &st, &exists)) {
      out.whole = err;
      return out;
    }
    if (exists && S_ISDIR(st.st_mode)) {
      out.whole = errors::Errorf("{} is dir", dir.PathOf(name));
      return out;
    }
    if (exists) files.Add(name, S_ISREG(st.st_mode) && utils::Trusted(st), true);
  }
  const size_t first_site = files.size();
  std::vector<size_t> slot_of(plan.changes.size());  // per change
  {
    std::map<int64_t, size_t> site_slot;
    for (size_t c = 0; c < plan.changes.size(); ++c) {
      const int64_t id = plan.changes[c].id;
      auto [it, added] = site_slot.try_emplace(id, 0);
      if (added) it->second = files.Add(SiteFileName(id), disk.contains(id) && !untrusted.contains(id), true);
      slot_of[c] = it->second;
    }
  }
  const bool removes = first_site > 0;

  bool asked = false;
  const Oracle oracle = [&](const std::vector<size_t>& applied, Probe probe) -> Verdict {
    if (!asked && on_apply_) on_apply_();
    std::vector<size_t> want(files.size(), SiteFiles::kOriginal);
    std::fill(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(first_site), SiteFiles::kRemoved);
    for (size_t c : applied) want[slot_of[c]] = plan.changes[c].record;
    if (Error err = files.Apply(want)) return {err, false, true};
    // The texts rendered for the files are freed: their pages go back
    // before nginx runs and its output is read.
    ::malloc_trim(0);
    asked = true;
    if (probe == Probe::kTest) {
      Error err = ngcmd::NginxConfTest(nginx_);
      return {err, false, err && RefuserOf(err) == Refuser::kNobody};
    }
    // Whether this reload's signal may have reached nginx.
    const bool was_out_of_step = out_of_step_;
    out_of_step_ = false;
    Error err = TestAndReload();
    if (err && !out_of_step_) out_of_step_ = was_out_of_step;
    const Refuser refuser = err ? RefuserOf(err) : Refuser::kNobody;
    return {err, refuser == Refuser::kMaster, err && refuser == Refuser::kNobody};
  };
  SearchOptions options;
  options.check_base = kind == BatchKind::kFullSync;
  options.commit_base = kind == BatchKind::kDeletion || removes;
  options.stopping = [this] { return Stopping(); };
  const SearchOutcome outcome = SearchRefusals(plan.changes.size(), oracle, options);

  SearchOutcome settled = outcome;
  if (outcome.committed) {
    if (Error err = files.Commit()) {
      // Without its commit point the batch cannot stand: nginx runs it,
      // the files go back and nginx is reloaded with them.
      settled.committed = false;
      settled.whole = err;
      for (Error& refused : settled.refused) refused = err;
      out_of_step_ = true;
    }
  }
  Error restore_err;
  if (!settled.committed) restore_err = files.RestoreAll();
  // The signal may have reached nginx: make it run the files on disk.
  if (asked) ReloadWhatIsOnDisk();
  // A batch that could not be put back keeps its journal: the next batch
  // rolls it back first.
  if (restore_err || !files.Finish(settled.committed)) journal_pending_ = true;

  out.whole = settled.whole;
  if (restore_err && (out.whole || kind == BatchKind::kDeletion)) out.whole = restore_err;
  for (size_t c = 0; c < plan.changes.size(); ++c) {
    Error err = settled.refused[c];
    if (err && restore_err) err = restore_err;
    out.records[plan.changes[c].record].err = std::move(err);
  }
  for (size_t i = 0; i < websites.size(); ++i) {
    const Plan::Record& record = plan.records[i];
    if (record.change || out.records[i].err) continue;
    out.records[i].unchanged = true;
    // Applied alone it would have been tried again: it shares the result.
    if (record.repeats) out.records[i].err = out.records[plan.changes[*record.repeats].record].err;
  }
  return out;
}

Error SiteStore::generateConfigAndReload(const model::WebsiteConfig& website) {
  return generateConfigsAndReload({website})[0];
}

std::vector<Error> SiteStore::generateConfigsAndReload(const std::vector<model::WebsiteConfig>& websites) {
  // A batch checks only the last text of each site, so a site that comes
  // again starts a new batch: every record is then checked as it would be on
  // its own.
  std::vector<Error> out;
  out.reserve(websites.size());
  size_t begin = 0;
  while (begin < websites.size()) {
    std::set<int64_t> ids;
    size_t end = begin;
    while (end < websites.size() && ids.insert(websites[end].Id).second) ++end;
    const std::vector<model::WebsiteConfig> batch(websites.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  websites.begin() + static_cast<std::ptrdiff_t>(end));
    if (observer_) observer_->BatchBegins(StoreObserver::Batch::kRecords);
    BatchResult applied = ApplyBatch(batch, {}, BatchKind::kRecords);
    TellObserver(StoreObserver::Batch::kRecords, batch, applied, {});
    for (RecordResult& result : applied.records) {
      if (result.unchanged && result.err.ok()) logger->Info(kNoChanges);
      out.push_back(std::move(result.err));
    }
    begin = end;
  }
  return out;
}

Error SiteStore::generateFullConfigAndReload(const std::vector<model::WebsiteConfig>& websites) {
  std::vector<std::string> stale;
  if (observer_) observer_->BatchBegins(StoreObserver::Batch::kFullSync);
  {
    std::set<std::string> expected;  // not held while the batch runs
    for (const auto& website : websites) expected.insert(SiteFileName(website.Id));
    RemoveStaleSiteFiles(expected, &stale);
  }

  sdnotify::Status(fmt::format("applying fullWebsite ({} sites)", websites.size()));
  const BatchResult result = ApplyBatch(websites, stale, BatchKind::kFullSync);
  TellObserver(StoreObserver::Batch::kFullSync, websites, result, stale);
  size_t left_out = 0;  // records a stop left out
  for (const RecordResult& record : result.records) {
    if (record.unchanged && record.err.ok()) logger->Info(kNoChanges);
    if (record.err.Is(NotAppliedForStop())) {
      ++left_out;
    } else if (record.err && !result.whole) {
      // A record left out of a sync that succeeds; when the sync fails as
      // a whole, its answer carries the reason.
      logger->Warn(record.err);
    }
  }
  if (result.whole.Is(NotAppliedForStop())) {
    return errors::Errorf("shutting down: {} of {} records not applied", left_out, websites.size());
  }
  return result.whole;
}

Error SiteStore::deleteConfigAndReload(const std::vector<uint64_t>& website_ids) {
  std::vector<std::string> names;
  names.reserve(website_ids.size());
  for (uint64_t id : website_ids) names.push_back(SiteFileName(id));
  // nginx is tested and reloaded even when none of the files is there; its
  // result is the answer.
  if (observer_) observer_->BatchBegins(StoreObserver::Batch::kDeletion);
  BatchResult result = ApplyBatch({}, names, BatchKind::kDeletion);
  TellObserver(StoreObserver::Batch::kDeletion, {}, result, names);
  return result.whole;
}

bool SiteStore::Stopping() const { return nginx_.stop != nullptr && nginx_.stop->started(); }

void SiteStore::TellObserver(StoreObserver::Batch kind, const std::vector<model::WebsiteConfig>& websites,
                             const BatchResult& result, const std::vector<std::string>& removals) {
  if (observer_ == nullptr) return;
  for (size_t i = 0; i < websites.size(); ++i) observer_->Record(websites[i], result.records[i].err);
  for (const std::string& name : removals) observer_->Removed(name);
  observer_->BatchEnds(kind, result.whole, out_of_step_);
}

namespace {

bool IsSiteFileName(std::string_view name) {
  return name.size() > kSitePrefix.size() && name.starts_with(kSitePrefix);
}

}  // namespace

size_t SiteStore::SiteFileCount() const {
  if (!site_files_) {
    std::vector<std::string> names;
    utils::Directory dir;
    if (utils::Directory::Open(site_dir_, &dir) || dir.Names(&names)) return 0;
    site_files_.emplace();
    for (auto& name : names) {
      if (IsSiteFileName(name)) site_files_->insert(std::move(name));
    }
  }
  return site_files_->size();
}

void SiteStore::NoteWritten(const std::string& name) {
  if (!site_files_) return;  // the first count lists the directory as it is then
  if (IsSiteFileName(name)) site_files_->insert(name);
}

void SiteStore::NoteRemoved(const std::string& name) {
  if (site_files_) site_files_->erase(name);
}

}  // namespace siteagent::controller
