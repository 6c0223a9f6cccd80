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

// Replaces path with data in one step (see utils::ReplaceFileAtomic); the
// temporary name starts with a dot, so nginx's "IF_backend_*" include never
// reads it. Missing directories are created.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  if (Error err = utils::EnsureFileDir(path)) return err;
  return utils::ReplaceFileAtomic(path, data, new_mode, kTempPrefix);
}

Error ModeOf(const std::string& path, mode_t* mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errors::FromErrno("stat", path, errno);
  *mode = st.st_mode & 07777;
  return {};
}

// Puts the backup's bytes and mode back into the site file, atomically.
Error RestoreFromBackup(const std::string& backup_path, const std::string& config_path) {
  std::string content;
  if (Error err = utils::ReadFile(backup_path, &content)) return err;
  mode_t mode = 0;
  if (Error err = ModeOf(backup_path, &mode)) return err;
  if (Error err = WriteFileAtomic(config_path, content, mode)) return err;
  mode_t now = 0;
  if (ModeOf(config_path, &now).ok() && now != mode && ::chmod(config_path.c_str(), mode) != 0) {
    return errors::FromErrno("chmod", config_path, errno);
  }
  return {};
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
  std::string config_path;
  std::string backup_path;
  bool old_config_exists = false;  // rollback restores the backup
  bool backup_taken = false;       // this stage made the backup
};

Error nginxTestAndReload(const ngcmd::Options& nginx, bool* signalled) {
  if (signalled) *signalled = false;
  if (Error err = ngcmd::NginxConfTest(nginx)) return err;
  return ngcmd::ReloadAndConfirm(nginx, signalled);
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
  std::vector<std::string> names;
  if (ReadDirNames(site_dir_, &names)) return;  // no site directory yet
  for (const auto& name : names) {
    std::string_view rest = std::string_view(name).substr(std::min(name.size(), kTempPrefix.size()));
    if (!name.starts_with(kTempPrefix) || !(rest.starts_with(kSitePrefix) || rest.starts_with(kBackupPrefix))) {
      continue;
    }
    const std::string path = utils::Join(site_dir_, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (Error err = utils::Remove(path)) {
      logger->Warn(err);
    } else {
      logger->Infof("Removed stale temporary file {}", path);
    }
  }
}

// Validates and renders the record and, when its site file changes, backs up
// the old file (when take_backup) and writes the new one. *changed is false
// when the file already holds the text. A failed write restores the backup.
Error SiteStore::Stage(const model::WebsiteConfig& website, bool take_backup, Staged* staged, bool* changed) {
  *changed = false;
  if (Error err = ValidateWebsite(website)) return err;
  std::string nginx_config;
  if (Error err = generateNginxConfig(website, &nginx_config)) return err;

  staged->config_path = SitePath(website.Id);
  staged->backup_path = BackupPath(website.Id);
  if (Error err = utils::FileExist(staged->config_path, &staged->old_config_exists)) return err;

  if (staged->old_config_exists) {
    std::string old_config;
    if (Error err = utils::ReadFile(staged->config_path, &old_config)) return err;
    if (old_config == nginx_config) return {};
    if (take_backup) {
      mode_t mode = 0;
      if (Error err = ModeOf(staged->config_path, &mode)) return err;
      if (Error err = WriteFileAtomic(staged->backup_path, old_config, mode)) return err;
      staged->backup_taken = true;
    }
  }

  if (Error err = WriteFileAtomic(staged->config_path, nginx_config, kSiteFileMode)) {
    // The site file still holds its old text; the backup is not needed.
    if (staged->backup_taken) {
      if (Error restore_err = RestoreFromBackup(staged->backup_path, staged->config_path)) {
        logger->Warn(restore_err);
      } else if (Error remove_err = utils::Remove(staged->backup_path)) {
        logger->Warn(remove_err);
      }
    }
    return err;
  }
  *changed = true;
  return {};
}

// nginx accepted the change: the backup goes.
Error SiteStore::Commit(const Staged& staged) {
  if (!staged.backup_taken) return {};
  return utils::Remove(staged.backup_path);
}

// nginx refused the change: the site file goes back to what it was.
Error SiteStore::Rollback(const Staged& staged) {
  if (!staged.old_config_exists) return utils::Remove(staged.config_path);
  if (Error err = RestoreFromBackup(staged.backup_path, staged.config_path)) return err;
  return utils::Remove(staged.backup_path);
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
  auto visit = [&](const std::string& path) {
    const std::string name = utils::Base(path);
    if (expected.contains(name)) return;
    if (name.size() < kSitePrefix.size() || !name.starts_with(kSitePrefix)) return;
    if (Error err = utils::Remove(path)) {
      logger->Warn(err);
    } else {
      removed = true;
    }
  };
  auto walk = [&](auto& self, const std::string& path, const struct stat& st) -> void {
    if (!S_ISDIR(st.st_mode)) {
      visit(path);
      return;
    }
    std::vector<std::string> names;
    if (ReadDirNames(path, &names)) return;  // an unreadable directory is skipped
    visit(path);
    for (const auto& name : names) {
      const std::string child = utils::Join(path, name);
      struct stat child_st {};
      if (::lstat(child.c_str(), &child_st) != 0) continue;  // vanished
      self(self, child, child_st);
    }
  };
  struct stat root_st {};
  if (::lstat(site_dir_.c_str(), &root_st) == 0) walk(walk, site_dir_, root_st);
  return removed;
}

size_t SiteStore::UpdateAllOneByOne(const std::vector<model::WebsiteConfig>& websites, bool* reloaded) {
  for (size_t i = 0; i < websites.size(); ++i) {
    if (nginx_.stop != nullptr && nginx_.stop->started()) return websites.size() - i;
    if (Error err = Update(websites[i], reloaded)) logger->Warn(err);
  }
  return 0;
}

bool SiteStore::UpdateAllBatched(const std::vector<model::WebsiteConfig>& websites, bool* reloaded) {
  // What one-by-one updates would log, in record order, held back until
  // nginx has accepted the batch. An entry with neither text nor error is
  // the place of a staged record (filled when its commit fails).
  struct Note {
    bool unchanged = false;
    Error warning;
  };
  struct Entry {
    Staged staged;
    size_t note;
  };
  std::vector<Note> notes;
  std::vector<Entry> batch;
  std::map<int64_t, size_t> batch_of_id;  // a record repeated in the list reuses the first backup
  size_t changed_records = 0;

  for (const auto& website : websites) {
    const bool first = !batch_of_id.contains(website.Id);
    Staged staged;
    bool changed = false;
    if (Error err = Stage(website, /*take_backup=*/first, &staged, &changed)) {
      notes.push_back({false, err});
      continue;
    }
    if (!changed) {
      notes.push_back({true, {}});
      continue;
    }
    ++changed_records;
    notes.push_back({});
    if (first) {
      batch_of_id[website.Id] = batch.size();
      batch.push_back({std::move(staged), notes.size() - 1});
    }
  }

  auto emit = [&] {
    for (const auto& note : notes) {
      if (note.unchanged) logger->Info(kNoChanges);
      if (note.warning) logger->Warn(note.warning);
    }
  };

  if (batch.empty()) {
    emit();
    return true;
  }

  Error nginx_error = TestAndReload();
  if (nginx_error.ok()) {
    *reloaded = true;
    for (const auto& entry : batch) {
      if (Error err = Commit(entry.staged)) notes[entry.note].warning = err;
    }
    emit();
    return true;
  }

  if (changed_records == 1) {
    // The only change is the refused one: exactly what one-by-one would do.
    const Entry& entry = batch.front();
    Error rollback_error = Rollback(entry.staged);
    notes[entry.note].warning = rollback_error ? rollback_error : nginx_error;
    if (!rollback_error) ReloadWhatIsOnDisk();
    emit();
    return true;
  }

  // Put every file of the batch back as it was, newest first; the records
  // are then applied one by one, which reloads nginx again.
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    if (Error err = Rollback(it->staged)) logger->Warn(err);
  }
  return false;
}

Error SiteStore::generateFullConfigAndReload(std::string_view msg) {
  std::vector<model::WebsiteConfig> websites;
  if (Error err = model::DecodeWebsiteConfigList(msg, &websites)) return err;

  std::set<std::string> expected;
  for (const auto& website : websites) expected.insert(SiteFileName(website.Id));
  const bool removed = RemoveStaleSiteFiles(expected);

  sdnotify::Status(fmt::format("applying fullWebsite ({} sites)", websites.size()));
  bool reloaded = false;
  size_t left_out = 0;
  if (!batched_full_sync_ || !UpdateAllBatched(websites, &reloaded)) left_out = UpdateAllOneByOne(websites, &reloaded);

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
  for (uint64_t id : website_ids) {
    const std::string config_path = utils::Join(site_dir_, SiteFileName(id));
    bool exists = false;
    if (Error err = utils::FileExist(config_path, &exists)) return err;
    if (exists) {
      if (Error err = utils::Remove(config_path)) return err;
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

size_t SiteStore::SiteFileCount() const {
  std::vector<std::string> names;
  if (ReadDirNames(site_dir_, &names)) return 0;
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
    return name.size() > kSitePrefix.size() && name.starts_with(kSitePrefix);
  }));
}

}  // namespace siteagent::controller
