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
#include "controller/site_files.h"
#include "lib/log/log.h"
#include "lib/sdnotify/sdnotify.h"
#include "pkg/ngcmd/process.h"
#include "utils/directory.h"
#include "utils/file.h"

namespace siteagent::controller {
namespace {

using errors::Error;

log::Logger* const logger = log::GetLogger("controller");

constexpr std::string_view kTempPrefix = ".tmp.";
// The rendered texts a batch keeps for its writes, at most (beyond, they are
// rendered again when written).
constexpr size_t kKeptTextBytes = 1 << 20;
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

}  // namespace

// The files of one batch, changed and put back file by file. Each file the
// batch touches is a slot: what it held at the start (a regular file, or
// nothing the batch can restore) and what it holds now (that original, a
// record's text, or nothing). Before a regular file is first changed or
// removed, its backup name BAK_<name> is made a second link to it, so the
// backup costs no copy and no space, and putting it back is one rename that
// keeps its bytes, owner and mode. Texts are rendered when written, a chunk
// of files at a time, so neither the rendered set nor the old texts are
// held. A slot costs twelve bytes: a site's file name comes from a record
// of its site, a removal's from the batch's list.
//
// The batch is a transaction (journal.h): its journal, naming every slot,
// is durable before the first file changes; Commit marks it committed once
// nginx runs the batch; Finish removes the backups and the journal.
class SiteFiles {
 public:
  static constexpr uint32_t kOriginal = UINT32_MAX;
  static constexpr uint32_t kRemoved = UINT32_MAX - 1;

  using Render = std::function<Error(uint32_t record, std::string* text)>;
  // A file named `name` of the site directory appeared (+1) or went (-1).
  using Note = std::function<void(std::string_view name, int delta)>;

  // removals: the names of the removal slots; site_of: the site of a record.
  SiteFiles(const utils::Directory& dir, const std::vector<std::string>& removals,
            std::function<int64_t(uint32_t record)> site_of, Render render, Note note)
      : dir_(dir),
        removals_(removals),
        site_of_(std::move(site_of)),
        render_(std::move(render)),
        note_(std::move(note)) {}

  // Adds removals_[removal] (`regular`: a regular file is there now, backed
  // up before it goes). Returns its slot.
  uint32_t AddRemoval(uint32_t removal, bool regular) { return Add({removal, kOriginal, true, regular}); }
  // Adds the file of the site of `record`; `regular` as above, `present`:
  // anything is there.
  uint32_t AddSite(uint32_t record, bool regular, bool present) {
    return Add({record, kOriginal, false, regular, present});
  }
  size_t size() const { return slots_.size(); }
  // Room for n slots, so that a batch of many files never holds its slots
  // twice while they grow.
  void Reserve(size_t n) { slots_.reserve(n); }

  // Brings every slot to `want` (kOriginal, kRemoved or a record): the
  // journal first (once), then the backups of the files about to change,
  // made durable, then removals and restores, then the writes. On an error
  // the slots keep what was done so far (RestoreAll puts it back).
  Error Apply(const std::vector<uint32_t>& want) {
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
          const std::string name = Name(slot);
          if (Error err = dir_.Remove(name)) return err;
          note_(name, -1);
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
          const std::string name = Name(slot);
          logger->Errorf("Failed to roll back {}; its previous content is kept in {}", dir_.PathOf(name),
                         dir_.PathOf(BackupName(name)));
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
      if (Error err = dir_.Remove(BackupName(Name(slot)))) {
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
    uint32_t ref;       // a removal's index, or a record of the site
    uint32_t current;   // kOriginal, kRemoved or the record written
    bool removal;
    bool regular;       // a regular file was there (it is backed up)
    bool present = true;  // anything was there
    bool backed_up = false;  // the backup name links the original
  };

  uint32_t Add(const Slot& slot) {
    slots_.push_back(slot);
    return static_cast<uint32_t>(slots_.size() - 1);
  }

  // Its file's name; its backup is BackupName of it.
  std::string Name(const Slot& slot) const {
    return slot.removal ? removals_[slot.ref] : SiteFileName(site_of_(slot.ref));
  }

  // Links the backup name to the original file before it first changes. A
  // link or special file that another user left at the backup name is
  // removed first (never followed), with an ERROR line.
  Error Backup(Slot& slot) {
    if (!slot.regular || slot.backed_up || slot.current != kOriginal) return {};
    const std::string name = Name(slot);
    const std::string backup = BackupName(name);
    struct stat st {};
    bool exists = false;
    if (Error err = dir_.Stat(backup, &st, &exists)) return err;
    if (exists) {
      if (S_ISDIR(st.st_mode)) return errors::Errorf("{} is dir", dir_.PathOf(backup));
      if (Error err = dir_.Remove(backup)) return err;
      if (!S_ISREG(st.st_mode)) LogDisplaced({{dir_.PathOf(backup), utils::FileKind(st.st_mode)}});
    }
    if (Error err = dir_.Link(name, backup)) return err;
    slot.backed_up = true;
    return {};
  }

  // The journal of the slots, written a piece at a time.
  Error WriteJournal(bool committed) const {
    std::string name;  // the name the journal writes now
    return controller::WriteJournal(dir_, committed,
                                    {slots_.size(), [&](size_t i) {
                                       name = Name(slots_[i]);
                                       return Journal::File{name, slots_[i].regular};
                                     }});
  }

  Error Restore(Slot& slot) {
    if (slot.current == kOriginal) return {};
    const std::string name = Name(slot);
    if (slot.regular) {
      struct stat st {};
      bool exists = false;
      if (Error err = dir_.Stat(name, &st, &exists)) return err;
      if (exists && S_ISDIR(st.st_mode)) return errors::Errorf("{} is dir", dir_.PathOf(name));
      if (Error err = dir_.Rename(BackupName(name), name)) return err;
      slot.backed_up = false;
      if (slot.current == kRemoved) note_(name, +1);
    } else if (slot.current != kRemoved) {
      // The batch wrote this file where there was none (or a link, which
      // is not brought back): it goes.
      if (Error err = dir_.Remove(name)) return err;
      note_(name, -1);
    }
    slot.current = kOriginal;
    return {};
  }

  Error Write(const std::vector<std::pair<size_t, std::string>>& chunk, const std::vector<uint32_t>& want) {
    std::vector<utils::FileReplacement> files;
    files.reserve(chunk.size());
    for (const auto& [slot, text] : chunk) files.push_back({Name(slots_[slot]), text, kSiteFileMode});
    size_t replaced = 0;
    std::vector<utils::Displaced> displaced;
    Error err = dir_.ReplaceAll(files, kTempPrefix, &replaced, &displaced);
    LogDisplaced(displaced);
    for (size_t w = 0; w < replaced; ++w) {
      Slot& slot = slots_[chunk[w].first];
      // Nothing was there before: a removed file, or none at the start.
      if (slot.current == kRemoved || (slot.current == kOriginal && !slot.present)) note_(files[w].name, +1);
      slot.current = want[chunk[w].first];
    }
    return err;
  }

  const utils::Directory& dir_;
  const std::vector<std::string>& removals_;
  std::function<int64_t(uint32_t)> site_of_;
  Render render_;
  Note note_;
  std::vector<Slot> slots_;
  bool journaled_ = false;  // the journal names the slots
};

namespace {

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
  const std::string backup_temp = fmt::format("{}{}{}", kTempPrefix, kBackupPrefix, kSitePrefix);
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
  site_file_count_.reset();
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
void SiteStore::RemoveStaleSiteFiles(const std::vector<int64_t>& expected, std::vector<std::string>* top) {
  utils::Directory root;
  auto visit = [&](const utils::Directory& parent, const std::string& name, bool regular) {
    if (const std::optional<int64_t> id = SiteOfFileName(name);
        id && std::binary_search(expected.begin(), expected.end(), *id)) {
      return;
    }
    if (!name.starts_with(kSitePrefix)) return;
    if (&parent == &root && regular) {
      top->push_back(name);
      return;
    }
    if (Error err = parent.Remove(name)) {
      logger->Warn(err);
    } else if (&parent == &root) {
      NoteCount(name, -1);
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

void SiteStore::RewriteUntrusted(const utils::Directory& dir, const model::WebsiteList& websites,
                                 const std::set<int64_t>& untrusted, BatchResult* out) {
  std::set<int64_t> unchanged = untrusted;
  // A site the batch changes gets a new file anyway.
  for (uint32_t record : out->plan.changes) unchanged.erase(websites.id(record));
  for (uint32_t i = 0; i < websites.size() && !unchanged.empty(); ++i) {
    const int64_t id = websites.id(i);
    if (out->Failed(i) || !unchanged.contains(id)) continue;
    unchanged.erase(id);
    // nginx reads the same text from it: it is not run.
    std::string text;
    Error err = generateNginxConfig(websites[i], &text);
    std::vector<utils::Displaced> displaced;
    if (!err) err = dir.Replace({SiteFileName(id), text, kSiteFileMode}, kTempPrefix, &displaced);
    LogDisplaced(displaced);
    if (err) out->Fail(i, err);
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

void SiteStore::PlanBatch(const utils::Directory& dir, const model::WebsiteList& websites, BatchKind kind,
                          BatchResult* out) {
  // Each record's text is rendered and compared by fingerprint, each site's
  // file read once, one at a time.
  Planner planner(websites.size(), [&](size_t i) { return websites.id(i); });
  // Sites whose file is not trusted: it is never backed up (a roll-back
  // never puts it back), and it is written even when its text is unchanged.
  std::set<int64_t> untrusted;
  size_t kept_bytes = 0;
  for (uint32_t i = 0; i < websites.size(); ++i) {
    const model::WebsiteConfig website = websites[i];
    std::string text;
    Error err = ValidateWebsite(website);
    if (!err) err = generateNginxConfig(website, &text);
    std::optional<Fingerprint> old;
    bool backed = false;  // a regular file of the daemon's own is there
    if (!err && planner.NeedsOld(website.Id)) {
      bool trusted = true;
      err = OldText(dir, website.Id, kind == BatchKind::kRecords, &old, &trusted);
      if (!err && !trusted) untrusted.insert(website.Id);
      backed = old.has_value() && trusted;
    }
    if (err) {
      out->Fail(i, err);
      planner.Add(website.Id, std::nullopt, std::nullopt);
      continue;
    }
    const Fingerprint fingerprint = FingerprintOf(text);
    // A change's text is kept for its write while the batch's kept texts
    // stay small (a run of events); a full synchronisation renders again.
    if (!planner.Add(website.Id, fingerprint, old)) continue;
    out->seen_backed.push_back(backed);
    if (kept_bytes + text.size() <= kKeptTextBytes) {
      kept_bytes += text.size();
      out->texts.emplace(i, std::move(text));
    }
  }
  out->plan = std::move(planner).Take();
  if (!untrusted.empty()) RewriteUntrusted(dir, websites, untrusted, out);
}

bool SiteStore::AddSlots(const utils::Directory& dir, const model::WebsiteList& websites,
                         const std::vector<std::string>& removals, SiteFiles* files, size_t* first_site,
                         std::vector<uint32_t>* slot_of, BatchResult* out) {
  const Plan& plan = out->plan;
  files->Reserve(removals.size() + plan.changes.size() - plan.same_site.size());
  for (uint32_t r = 0; r < removals.size(); ++r) {
    struct stat st {};
    bool exists = false;
    if (Error err = dir.Stat(removals[r], &st, &exists)) {
      out->outcome.whole = err;
      return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
      out->outcome.whole = errors::Errorf("{} is dir", dir.PathOf(removals[r]));
      return false;
    }
    if (exists) files->AddRemoval(r, S_ISREG(st.st_mode) && utils::Trusted(st));
  }
  *first_site = files->size();
  slot_of->resize(plan.changes.size());
  for (uint32_t c = 0; c < plan.changes.size(); ++c) {
    if (const auto same = plan.same_site.find(c); same != plan.same_site.end()) {
      (*slot_of)[c] = (*slot_of)[same->second];
      continue;
    }
    // What is there now: a regular file of the daemon's own is backed up.
    const uint32_t record = plan.changes[c];
    if (out->seen_backed[c]) {
      (*slot_of)[c] = files->AddSite(record, true, true);
      continue;
    }
    struct stat st {};
    bool exists = false;
    if (Error err = dir.Stat(SiteFileName(websites.id(record)), &st, &exists)) {
      out->outcome.others = err;
      out->outcome.whole = err;
      return false;
    }
    (*slot_of)[c] = files->AddSite(record, exists && S_ISREG(st.st_mode) && utils::Trusted(st), exists);
  }
  return true;
}

Verdict SiteStore::Ask(Probe probe) {
  // The texts rendered for the files are freed: their pages go back
  // before nginx runs and its output is read.
  ::malloc_trim(0);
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
}

SiteStore::BatchResult SiteStore::ApplyBatch(const model::WebsiteList& websites,
                                             const std::vector<std::string>& removals, BatchKind kind) {
  BatchResult out;
  out.kind = kind;
  if (kind == BatchKind::kFullSync) known_.clear();  // it reads every file anyway
  const utils::Directory* site_dir = nullptr;
  Error start_err = SiteDir(&site_dir);
  // A batch that could not be put back is settled before anything else
  // changes (its journal must not be overwritten).
  if (!start_err) start_err = SettleJournal(*site_dir);
  if (start_err) {
    out.unstarted = start_err;
    out.outcome.whole = start_err;
    return out;
  }
  const utils::Directory& dir = *site_dir;
  PlanBatch(dir, websites, kind, &out);
  const Plan& plan = out.plan;

  // The transaction: a slot per removal and per site a change touches.
  SiteFiles files(
      dir, removals, [&](uint32_t record) { return websites.id(record); },
      [&](uint32_t record, std::string* text) {
        if (const auto kept = out.texts.find(record); kept != out.texts.end()) {
          *text = kept->second;
          return Error();
        }
        return generateNginxConfig(websites[record], text);
      },
      [this](std::string_view name, int delta) { NoteCount(name, delta); });
  size_t first_site = 0;          // the removals' slots come first
  std::vector<uint32_t> slot_of;  // per change
  if (!AddSlots(dir, websites, removals, &files, &first_site, &slot_of, &out)) return out;

  bool asked = false;
  const Oracle oracle = [&](std::span<const uint32_t> applied, Probe probe) -> Verdict {
    if (!asked && on_apply_) on_apply_();
    std::vector<uint32_t> want(files.size(), SiteFiles::kOriginal);
    std::fill(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(first_site), SiteFiles::kRemoved);
    for (uint32_t c : applied) want[slot_of[c]] = plan.changes[c];
    if (Error err = files.Apply(want)) return {err, false, true};
    asked = true;
    return Ask(probe);
  };
  const bool removes = first_site > 0;
  SearchOptions options;
  options.check_base = kind == BatchKind::kFullSync;
  options.commit_base = kind == BatchKind::kDeletion || removes;
  options.stopping = [this] { return Stopping(); };
  out.outcome = SearchRefusals(plan.changes.size(), oracle, options);
  Settle(&files, asked, &out);
  return out;
}

void SiteStore::Settle(SiteFiles* files, bool asked, BatchResult* out) {
  SearchOutcome& outcome = out->outcome;
  if (outcome.committed) {
    if (Error err = files->Commit()) {
      // Without its commit point the batch cannot stand: nginx runs it,
      // the files go back and nginx is reloaded with them.
      outcome.committed = false;
      outcome.whole = err;
      outcome.refused.clear();
      outcome.others = err;
      out_of_step_ = true;
    }
  }
  Error restore_err;
  if (!outcome.committed) restore_err = files->RestoreAll();
  // The signal may have reached nginx: make it run the files on disk.
  if (asked) ReloadWhatIsOnDisk();
  // A batch that could not be put back keeps its journal: the next batch
  // rolls it back first.
  if (restore_err || !files->Finish(outcome.committed)) journal_pending_ = true;
  if (!restore_err) return;
  // Every change that failed reports why its file could not be put back.
  for (auto& [change, err] : outcome.refused) err = restore_err;
  if (outcome.others) outcome.others = restore_err;
  if (outcome.whole || out->kind == BatchKind::kDeletion) outcome.whole = restore_err;
}

Error SiteStore::BatchResult::ResultOf(uint32_t record) const {
  if (unstarted) return unstarted;
  if (const auto it = FailedAt(record); it != failed.end() && it->first == record) return it->second;
  if (const auto change = plan.ChangeOf(record)) return outcome.ResultOf(*change);
  // Applied alone it would have been tried again: it shares the result.
  if (const auto it = plan.repeats.find(record); it != plan.repeats.end()) {
    return outcome.ResultOf(it->second);
  }
  return {};
}

bool SiteStore::BatchResult::Unchanged(uint32_t record) const {
  return !unstarted && !Failed(record) && !plan.ChangeOf(record);
}

std::vector<std::pair<uint32_t, Error>>::const_iterator SiteStore::BatchResult::FailedAt(uint32_t record) const {
  return std::lower_bound(failed.begin(), failed.end(), record,
                          [](const auto& f, uint32_t r) { return f.first < r; });
}

bool SiteStore::BatchResult::Failed(uint32_t record) const {
  const auto it = FailedAt(record);
  return it != failed.end() && it->first == record;
}

void SiteStore::BatchResult::Fail(uint32_t record, Error err) {
  const auto it = FailedAt(record);
  if (it != failed.end() && it->first == record) {
    failed[static_cast<size_t>(it - failed.begin())].second = std::move(err);
  } else {
    failed.emplace(it, record, std::move(err));
  }
}

void SiteStore::TellObserver(StoreObserver::Batch kind, const model::WebsiteList& websites,
                             const BatchResult& result, const std::vector<std::string>& removals) {
  if (observer_ == nullptr) return;
  const Error& whole = result.outcome.whole;
  // A batch that failed as a whole applied no record.
  for (uint32_t i = 0; i < websites.size() && !whole; ++i) observer_->Record(websites[i], result.ResultOf(i));
  for (const std::string& name : removals) observer_->Removed(name);
  observer_->BatchEnds(kind, whole, out_of_step_);
}

Error SiteStore::generateConfigAndReload(const model::WebsiteConfig& website) {
  return generateConfigsAndReload(model::WebsiteList{website})[0];
}

std::vector<Error> SiteStore::generateConfigsAndReload(const model::WebsiteList& websites) {
  // A batch checks only the last text of each site, so a site that comes
  // again starts a new batch: every record is then checked as it would be on
  // its own.
  std::vector<Error> out;
  out.reserve(websites.size());
  size_t begin = 0;
  while (begin < websites.size()) {
    std::set<int64_t> ids;
    size_t end = begin;
    while (end < websites.size() && ids.insert(websites.id(end)).second) ++end;
    model::WebsiteList slice;
    const bool whole = begin == 0 && end == websites.size();
    if (!whole) slice = websites.Slice(begin, end);
    const model::WebsiteList& batch = whole ? websites : slice;
    if (observer_) observer_->BatchBegins(StoreObserver::Batch::kRecords);
    const BatchResult result = ApplyBatch(batch, {}, BatchKind::kRecords);
    TellObserver(StoreObserver::Batch::kRecords, batch, result, {});
    for (uint32_t i = 0; i < batch.size(); ++i) {
      Error err = result.ResultOf(i);
      if (result.Unchanged(i) && err.ok()) logger->Info(kNoChanges);
      out.push_back(std::move(err));
    }
    begin = end;
  }
  return out;
}

Error SiteStore::generateFullConfigAndReload(const model::WebsiteList& websites) {
  std::vector<std::string> stale;
  if (observer_) observer_->BatchBegins(StoreObserver::Batch::kFullSync);
  {
    std::vector<int64_t> expected(websites.size());  // not held while the batch runs
    for (size_t i = 0; i < websites.size(); ++i) expected[i] = websites.id(i);
    std::sort(expected.begin(), expected.end());
    RemoveStaleSiteFiles(expected, &stale);
  }

  sdnotify::Status(fmt::format("applying fullWebsite ({} sites)", websites.size()));
  const BatchResult result = ApplyBatch(websites, stale, BatchKind::kFullSync);
  const Error& whole = result.outcome.whole;
  TellObserver(StoreObserver::Batch::kFullSync, websites, result, stale);
  size_t left_out = 0;  // records a stop left out
  for (uint32_t i = 0; i < websites.size(); ++i) {
    const Error err = result.ResultOf(i);
    if (result.Unchanged(i) && err.ok()) logger->Info(kNoChanges);
    if (err.Is(NotAppliedForStop())) {
      ++left_out;
    } else if (err && !whole) {
      // A record left out of a sync that succeeds; when the sync fails as
      // a whole, its answer carries the reason.
      logger->Warn(err);
    }
  }
  if (whole.Is(NotAppliedForStop())) {
    return errors::Errorf("shutting down: {} of {} records not applied", left_out, websites.size());
  }
  return whole;
}

Error SiteStore::deleteConfigAndReload(const std::vector<uint64_t>& website_ids) {
  std::vector<std::string> names;
  names.reserve(website_ids.size());
  for (uint64_t id : website_ids) names.push_back(SiteFileName(id));
  // nginx is tested and reloaded even when none of the files is there; its
  // result is the answer.
  if (observer_) observer_->BatchBegins(StoreObserver::Batch::kDeletion);
  const BatchResult result = ApplyBatch({}, names, BatchKind::kDeletion);
  TellObserver(StoreObserver::Batch::kDeletion, {}, result, names);
  return result.outcome.whole;
}

bool SiteStore::Stopping() const { return nginx_.stop != nullptr && nginx_.stop->started(); }

size_t SiteStore::SiteFileCount() const {
  if (!site_file_count_) {
    std::vector<std::string> names;
    utils::Directory dir;
    if (utils::Directory::Open(site_dir_, &dir) || dir.Names(&names)) return 0;
    site_file_count_ = static_cast<size_t>(std::count_if(names.begin(), names.end(), IsSiteFileName));
  }
  return *site_file_count_;
}

void SiteStore::NoteCount(std::string_view name, int delta) {
  // The first count lists the directory as it is then.
  if (site_file_count_ && IsSiteFileName(name)) *site_file_count_ += static_cast<size_t>(delta);
}

}  // namespace siteagent::controller
