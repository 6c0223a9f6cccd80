#include "controller/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <utility>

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

// The result of a record that a refused batch left unapplied because the
// daemon stops: the search for the refused records is not begun.
Error NotAppliedForStop() {
  static const Error kNotApplied = errors::New("shutting down: not applied");
  return kNotApplied;
}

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

// Replaces the file `name` of dir with data in one step (see
// utils::Directory); the temporary name starts with a dot, so nginx's
// "IF_backend_*" include never reads it.
Error WriteFileAtomic(const utils::Directory& dir, const std::string& name, std::string_view data, mode_t new_mode,
                      bool exact_mode = false) {
  std::vector<utils::Displaced> displaced;
  Error err = dir.Replace({name, data, new_mode, exact_mode}, kTempPrefix, &displaced);
  LogDisplaced(displaced);
  return err;
}

// Puts the backup's bytes and mode back into the site file, atomically.
Error RestoreFromBackup(const utils::Directory& dir, const std::string& backup_name, const std::string& config_name) {
  std::string content;
  bool exists = false;
  mode_t mode = 0;
  if (Error err = dir.ReadRegular(backup_name, &content, &exists, &mode)) return err;
  if (!exists) return errors::Errorf("{} is missing or not a regular file", dir.PathOf(backup_name));
  return WriteFileAtomic(dir, config_name, content, mode, /*exact_mode=*/true);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in dir (without "." and ".."), in lexical order.
Error ReadDirNames(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return errors::FromErrno("open", dir, errno);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return errors::FromErrno("readdirent", dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names->emplace_back(name);
  }
  std::sort(names->begin(), names->end());
  return {};
}

}  // namespace

// A site file written by an update and not yet confirmed by nginx.
struct SiteStore::Staged {
  utils::Directory dir;  // the site directory
  std::string config_name;
  std::string backup_name;
  std::string config_path;
  std::string backup_path;
  bool old_config_exists = false;  // rollback restores the backup
  bool backup_taken = false;       // this stage made the backup
};

Error nginxTestAndReload(const ngcmd::Options& nginx, bool* signalled) {
  ngcmd::ApplyOutcome outcome;
  Error err = ngcmd::TestAndReload(nginx, &outcome);
  // A master that refused runs what it ran before: once the files are put
  // back, nginx matches the disk again without a reload.
  if (signalled) *signalled = outcome.signalled && !outcome.master_kept_old;
  return err;
}

SiteStore::SiteStore(std::string site_dir, ngcmd::Options nginx)
    : site_dir_(std::move(site_dir)), nginx_(std::move(nginx)) {}

std::string SiteStore::SitePath(int64_t id) const {
  return utils::Join(site_dir_, SiteFileName(id));
}

std::string SiteStore::BackupPath(int64_t id) const {
  return utils::Join(site_dir_, BackupFileName(id));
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

// Validates and renders the record and, when its site file changes, backs up
// the old file (when take_backup) and writes the new one. *changed is false
// when the file already holds the text. After a failed write the site file
// is as it was and no backup is left.
Error SiteStore::Stage(const model::WebsiteConfig& website, bool take_backup, Staged* staged, bool* changed) {
  *changed = false;
  if (Error err = ValidateWebsite(website)) return err;
  std::string nginx_config;
  if (Error err = generateNginxConfig(website, &nginx_config)) return err;

  staged->config_name = SiteFileName(website.Id);
  staged->backup_name = BackupFileName(website.Id);
  staged->config_path = SitePath(website.Id);
  staged->backup_path = BackupPath(website.Id);
  if (Error err = OpenSiteDir(site_dir_, &staged->dir)) return err;
  // Only a regular file is read; a link or special file there is replaced.
  std::string old_config;
  mode_t mode = 0;
  if (Error err = staged->dir.ReadRegular(staged->config_name, &old_config, &staged->old_config_exists, &mode)) {
    return err;
  }

  if (staged->old_config_exists) {
    if (old_config == nginx_config) return {};
    if (take_backup) {
      if (Error err = WriteFileAtomic(staged->dir, staged->backup_name, old_config, mode)) return err;
      staged->backup_taken = true;
    }
  }

  if (Error err = WriteFileAtomic(staged->dir, staged->config_name, nginx_config, kSiteFileMode)) {
    // The write is atomic: a failed one never touched the site file, which
    // still holds its old text, so the backup only goes.
    if (staged->backup_taken) {
      if (Error remove_err = staged->dir.Remove(staged->backup_name)) logger->Warn(remove_err);
    }
    return err;
  }
  NoteWritten(staged->config_name);
  *changed = true;
  return {};
}

// nginx accepted the change: the backup goes.
Error SiteStore::Commit(const Staged& staged) {
  if (!staged.backup_taken) return {};
  return staged.dir.Remove(staged.backup_name);
}

// nginx refused the change: the site file goes back to what it was. When
// the old text cannot be put back, the backup is its only copy: it stays,
// and an ERROR line says where it is.
Error SiteStore::Rollback(const Staged& staged) {
  if (!staged.old_config_exists) {
    if (Error err = staged.dir.Remove(staged.config_name)) return err;
    NoteRemoved(staged.config_name);
    return {};
  }
  if (Error err = RestoreFromBackup(staged.dir, staged.backup_name, staged.config_name)) {
    logger->Errorf("Failed to roll back {}; its previous content is kept in {}", staged.config_path,
                   staged.backup_path);
    return err;
  }
  return staged.dir.Remove(staged.backup_name);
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

Error SiteStore::Update(const model::WebsiteConfig& website, bool* reloaded) {
  Staged staged;
  bool changed = false;
  if (Error err = Stage(website, /*take_backup=*/true, &staged, &changed)) return err;
  if (!changed) {
    logger->Info(kNoChanges);
    return {};
  }
  Error nginx_error = TestAndReload();
  if (nginx_error.ok()) {
    *reloaded = true;
    return Commit(staged);
  }
  if (Error err = Rollback(staged)) return err;
  // The signal may have reached nginx: make it run the restored files.
  ReloadWhatIsOnDisk();
  return nginx_error;
}

Error SiteStore::generateConfigAndReload(const model::WebsiteConfig& website) {
  bool reloaded = false;
  return Update(website, &reloaded);
}

// Walks the site directory like a tree walk that does not follow links:
// each directory is visited before its entries, entries in lexical order.
// Removes every entry named "IF_backend_..." that is not expected (a
// directory only when empty). Returns whether anything was removed.
bool SiteStore::RemoveStaleSiteFiles(const std::set<std::string>& expected) {
  bool removed = false;
  utils::Directory root;
  auto visit = [&](const utils::Directory& parent, const std::string& name) {
    if (expected.contains(name)) return;
    if (name.size() < kSitePrefix.size() || !name.starts_with(kSitePrefix)) return;
    if (Error err = parent.Remove(name)) {
      logger->Warn(err);
    } else {
      if (&parent == &root) NoteRemoved(name);
      removed = true;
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
        visit(dir, name);
        continue;
      }
      utils::Directory child;
      std::vector<std::string> child_names;
      if (dir.OpenChild(name, &child) || child.Names(&child_names)) continue;
      visit(dir, name);
      self(self, child);
    }
  };
  if (!utils::Directory::Open(site_dir_, &root)) walk(walk, root);
  return removed;
}

size_t SiteStore::UpdateAllOneByOne(const std::vector<model::WebsiteConfig>& websites, bool* reloaded) {
  for (size_t i = 0; i < websites.size(); ++i) {
    if (Stopping()) return websites.size() - i;
    if (Error err = Update(websites[i], reloaded)) logger->Warn(err);
  }
  return 0;
}

std::vector<SiteStore::RecordResult> SiteStore::UpdateBatch(const std::vector<model::WebsiteConfig>& websites,
                                                            bool* reloaded) {
  std::vector<RecordResult> results(websites.size());

  // Each site file the batch touches: what it held before (nullopt: no
  // file) and what it holds now.
  struct File {
    std::optional<std::string> original;
    std::optional<std::string> current;
    bool backup_taken = false;
  };
  // A record whose file changes, in record order.
  struct Change {
    size_t record;
    int64_t id;
    std::optional<std::string> text;
    bool alive = true;  // not refused (yet)
  };
  std::map<int64_t, File> files;
  std::vector<Change> changes;
  std::map<int64_t, size_t> last_change;          // id -> its latest change
  std::map<size_t, size_t> same_as_change;         // unchanged record -> the change it repeats
  utils::Directory dir;
  const Error dir_err = OpenSiteDir(site_dir_, &dir);
  std::map<int64_t, mode_t> modes;  // of the site files there

  for (size_t i = 0; i < websites.size(); ++i) {
    const model::WebsiteConfig& website = websites[i];
    std::string text;
    Error err = ValidateWebsite(website);
    if (!err) err = generateNginxConfig(website, &text);
    if (!err && !files.contains(website.Id)) {
      File file;
      bool exists = false;
      std::string old;
      // Only a regular file is read; a link or special file there is replaced.
      err = dir_err ? dir_err : dir.ReadRegular(SiteFileName(website.Id), &old, &exists, &modes[website.Id]);
      if (!err && exists) file.original = std::move(old);
      file.current = file.original;
      if (!err) files.emplace(website.Id, std::move(file));
    }
    if (err) {
      results[i].err = err;
      continue;
    }
    auto last = last_change.find(website.Id);
    const std::optional<std::string>& before =
        last != last_change.end() ? changes[last->second].text : files[website.Id].original;
    if (before == text) {
      results[i].unchanged = true;
      if (last != last_change.end()) same_as_change[i] = last->second;
      continue;
    }
    last_change[website.Id] = changes.size();
    changes.push_back({i, website.Id, std::move(text)});
  }

  // Backups of the files the batch changes, taken once per site and made
  // durable together.
  Error backup_err;
  std::vector<utils::FileReplacement> backups;
  std::vector<int64_t> backup_ids;
  for (const auto& last : last_change) {
    const int64_t id = last.first;
    const File& file = files[id];
    if (!file.original || backup_err) continue;
    backups.push_back({BackupFileName(id), *file.original, modes[id]});
    backup_ids.push_back(id);
  }
  if (!backup_err) {
    std::vector<utils::Displaced> displaced;
    backup_err = dir.ReplaceAll(backups, kTempPrefix, nullptr, &displaced);
    LogDisplaced(displaced);
  }
  if (backup_err) {
    // Nothing is changed without its backup.
    for (const Change& change : changes) results[change.record].err = backup_err;
    changes.clear();
  } else {
    for (int64_t id : backup_ids) files[id].backup_taken = true;
  }

  // Puts on disk, for every site, the text of its last change among the
  // first `count` living changes (its old text when there is none).
  auto apply = [&](size_t count) -> Error {
    std::map<int64_t, const std::optional<std::string>*> want;
    for (const auto& [id, file] : files) want[id] = &file.original;
    for (const Change& change : changes) {
      if (!change.alive) continue;
      if (count == 0) break;
      --count;
      want[change.id] = &change.text;
    }
    std::vector<utils::FileReplacement> writes;
    std::vector<int64_t> written_ids;
    std::vector<int64_t> removed_ids;
    for (auto& [id, file] : files) {
      const std::optional<std::string>& text = *want[id];
      if (text == file.current) continue;
      if (text) {
        writes.push_back({SiteFileName(id), *text, kSiteFileMode});
        written_ids.push_back(id);
      } else {
        removed_ids.push_back(id);
      }
    }
    size_t replaced = 0;
    std::vector<utils::Displaced> displaced;
    Error err = dir.ReplaceAll(writes, kTempPrefix, &replaced, &displaced);
    LogDisplaced(displaced);
    for (size_t w = 0; w < replaced; ++w) {
      files[written_ids[w]].current = *want[written_ids[w]];
      NoteWritten(SiteFileName(written_ids[w]));
    }
    if (err) return err;
    for (int64_t id : removed_ids) {
      if (Error remove_err = dir.Remove(SiteFileName(id))) return remove_err;
      NoteRemoved(SiteFileName(id));
      files[id].current.reset();
    }
    return {};
  };
  auto living = [&] {
    std::vector<size_t> out;
    for (size_t c = 0; c < changes.size(); ++c) {
      if (changes[c].alive) out.push_back(c);
    }
    return out;
  };
  auto refuse = [&](size_t c, const Error& err) {
    changes[c].alive = false;
    results[changes[c].record].err = err;
  };

  // Test (and reload) the living changes; when nginx refuses, find the first
  // prefix it refuses: its last change is refused, the changes before it
  // are known good for the next round.
  enum class Check { kNone, kTest, kReload };
  Check known_check = Check::kNone;
  size_t known_good = 0;     // living changes known to pass known_check together
  bool base_checked = false;  // nginx passed known_check without any change
  bool first_refused_before = false;  // the last round refused its first change
  for (;;) {
    const std::vector<size_t> live = living();
    if (live.empty()) break;
    Error err = apply(live.size());
    bool signalled = false;
    if (!err) {
      err = nginxTestAndReload(nginx_, &signalled);
      if (err.ok()) {
        out_of_step_ = false;
        *reloaded = true;
        break;
      }
      if (signalled) out_of_step_ = true;
    } else {
      // A site file could not be written: nothing of the rest is applied.
      for (size_t c : live) refuse(c, err);
      break;
    }
    if (Stopping()) {
      // The search would run nginx again and again: the files go back.
      for (size_t c : live) refuse(c, NotAppliedForStop());
      break;
    }
    const Check check = signalled ? Check::kReload : Check::kTest;
    if (check != known_check) {
      known_check = check;
      known_good = 0;
      base_checked = false;
      first_refused_before = false;
    }
    auto passes = [&](size_t count, Error* out) {
      if (Error write_err = apply(count)) {
        *out = write_err;
        return false;
      }
      *out = check == Check::kTest ? ngcmd::NginxConfTest(nginx_) : TestAndReload();
      return out->ok();
    };
    size_t good = std::min(known_good, live.size() - 1);
    size_t bad = live.size();
    Error bad_err = err;
    while (bad - good > 1) {
      const size_t mid = good + (bad - good) / 2;
      Error mid_err;
      if (passes(mid, &mid_err)) {
        good = mid;
      } else {
        bad = mid;
        bad_err = mid_err;
      }
    }
    if (bad == 1 && live.size() > 1 && !base_checked && first_refused_before) {
      // The first change refused twice in a row: nginx may refuse without
      // any change of the batch (a broken file elsewhere, no master), and
      // then every change gets that refusal.
      base_checked = true;
      Error base_err;
      if (!passes(0, &base_err)) {
        for (size_t c : live) refuse(c, base_err);
        break;
      }
    }
    first_refused_before = bad == 1;
    refuse(live[bad - 1], bad_err);
    known_good = bad - 1;
  }

  if (!*reloaded) {
    // Every change was refused: the files are as they were.
    if (Error err = apply(0)) logger->Warn(err);
  }
  if (!changes.empty()) ReloadWhatIsOnDisk();
  for (auto& [id, file] : files) {
    if (!file.backup_taken) continue;
    if (Error err = dir.Remove(BackupFileName(id))) logger->Warn(err);
  }

  // An unchanged record that repeats a refused change is refused the same
  // way (applied alone, it would have been tried again).
  for (const auto& [record, change] : same_as_change) {
    const Error& err = results[changes[change].record].err;
    if (err) results[record] = {err, false};
  }
  return results;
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
    bool reloaded = false;
    for (RecordResult& result : UpdateBatch(batch, &reloaded)) {
      if (result.unchanged) logger->Info(kNoChanges);
      out.push_back(std::move(result.err));
    }
    begin = end;
  }
  return out;
}

Error SiteStore::generateFullConfigAndReload(std::string_view msg) {
  std::vector<model::WebsiteConfig> websites;
  if (Error err = model::DecodeWebsiteConfigList(msg, &websites)) return err;

  std::set<std::string> expected;
  for (const auto& website : websites) expected.insert(SiteFileName(website.Id));
  const bool removed = RemoveStaleSiteFiles(expected);

  sdnotify::Status(fmt::format("applying fullWebsite ({} sites)", websites.size()));
  bool reloaded = false;
  size_t left_out = 0;  // records a stop left out
  if (batched_full_sync_) {
    for (const RecordResult& result : UpdateBatch(websites, &reloaded)) {
      if (result.unchanged) logger->Info(kNoChanges);
      if (result.err.Is(NotAppliedForStop())) {
        ++left_out;
      } else if (result.err) {
        logger->Warn(result.err);
      }
    }
  } else {
    left_out = UpdateAllOneByOne(websites, &reloaded);
  }

  // Removed websites stop being served only after a reload.
  if (removed && !reloaded) {
    if (Error err = TestAndReload()) {
      logger->Errorf("nginx still serves the removed sites until a later reload succeeds: {}", err);
      return {};
    }
  }
  ReloadWhatIsOnDisk();
  if (left_out > 0) {
    return errors::Errorf("shutting down: {} of {} records not applied", left_out, websites.size());
  }
  return {};
}

Error SiteStore::deleteConfigAndReload(std::string_view msg) {
  std::vector<uint64_t> website_ids;
  if (Error err = model::DecodeIdList(msg, &website_ids)) return err;
  bool removed = false;
  utils::Directory dir;
  if (Error err = OpenSiteDir(site_dir_, &dir)) return err;
  for (uint64_t id : website_ids) {
    const std::string name = SiteFileName(id);
    struct stat st {};
    bool exists = false;
    if (Error err = dir.Stat(name, &st, &exists)) return err;
    if (exists && S_ISDIR(st.st_mode)) return errors::Errorf("{} is dir", dir.PathOf(name));
    if (exists) {
      // A link goes itself; its target stays.
      if (Error err = dir.Remove(name)) return err;
      NoteRemoved(name);
      removed = true;
    }
  }
  // Removed files have no backup: they stay removed whatever nginx says.
  Error err = TestAndReload();
  if (err && removed) {
    logger->Errorf("nginx still serves the removed sites until a later reload succeeds: {}", err);
  }
  return err;
}

bool SiteStore::Stopping() const { return nginx_.stop != nullptr && nginx_.stop->started(); }

namespace {

bool IsSiteFileName(std::string_view name) {
  return name.size() > kSitePrefix.size() && name.starts_with(kSitePrefix);
}

}  // namespace

size_t SiteStore::SiteFileCount() const {
  if (!site_files_) {
    std::vector<std::string> names;
    if (ReadDirNames(site_dir_, &names)) return 0;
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
