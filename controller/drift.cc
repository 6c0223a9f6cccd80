/*
 * Run checks the site directory against the status model's snapshot of what was last confirmed.
 * Compare walks the sorted on-disk ids and the snapshot's id-ordered sites together. It returns
 * the drifted files and the ids it examined. Publish then trims the hash cache to those ids, keeps
 * the first-seen time of drift that persists, and hands the report to the model. ShaOf caches each
 * hash under the file's stamp in looks_, so a file whose stamp is unchanged is not read again. Run
 * reads the batch counter before and after Compare and discards a check that overlapped a batch
 * before Publish runs.
 */
#include "controller/drift.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "controller/site_files.h"
#include "lib/log/log.h"
#include "utils/fd.h"

namespace siteagent::controller {
namespace {

log::Logger* const logger = log::GetLogger("controller");

// The site ids of the IF_backend_* entries of the directory, sorted.
bool ListSiteIds(int dir_fd, std::vector<int64_t>* ids) {
  // fdopendir takes over the descriptor and closedir closes it, so listing a duplicate leaves the
  // caller's dir_fd open.
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return false;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    // Entries that SiteOfFileName does not recognise are skipped.
    if (const std::optional<int64_t> id = SiteOfFileName(entry->d_name)) ids->push_back(*id);
  }
  ::closedir(dir);
  // Sorted so that Compare can merge these ids with the snapshot's sites in one pass.
  std::sort(ids->begin(), ids->end());
  return true;
}

}  // namespace

DriftCheck::DriftCheck(std::string site_dir, StatusModel* model) : site_dir_(std::move(site_dir)), model_(model) {}

bool DriftCheck::ShaOf(int dir_fd, int64_t id, const FileStamp& stamp, Sha256* sha) {
  auto it = looks_.find(id);
  // A cached hash is reused only when the stamp matches exactly; any change in size, mtime or
  // ctime forces a read.
  if (it != looks_.end() && it->second.stamp == stamp) {
    *sha = it->second.sha256;
    return true;
  }
  Look look;
  // Counted before the read, so failed reads count too.
  ++files_read_;
  if (!HashFile(dir_fd, SiteFileName(id), &look.sha256, &look.stamp)) return false;
  *sha = look.sha256;
  looks_[id] = look;
  return true;
}

bool DriftCheck::Run() {
  if (model_->BatchUnderWay()) return false;
  // Captured before the snapshot is taken, so a batch that starts at any later point changes the
  // counter and voids this check.
  const uint64_t begun = model_->BatchesBegun();
  const std::shared_ptr<const Snapshot> snap = model_->snapshot();
  utils::UniqueFd dir(::open(site_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<int64_t> on_disk;
  if (!dir.valid() || !ListSiteIds(dir.get(), &on_disk)) return false;
  auto report = std::make_shared<DriftReport>();
  // Seconds since the epoch; Compare also uses this value as the since time of new findings.
  report->checked_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Findings findings = Compare(dir.get(), *snap, on_disk, report.get());
  // A batch that began meanwhile may have written files not yet confirmed.
  if (model_->BatchUnderWay() || model_->BatchesBegun() != begun) return false;
  // Reached only when no batch overlapped; otherwise drifting_ and the model keep the previous
  // check's state.
  Publish(std::move(findings), std::move(report));
  return true;
}

DriftCheck::Findings DriftCheck::Compare(int dir_fd, const Snapshot& snap, const std::vector<int64_t>& on_disk,
                                         DriftReport* report) {
  const int64_t now = report->checked_at;
  Findings out;
  // Every unconfirmed file is counted, but at most kMaxSites are listed; a file whose hash fails
  // is counted yet neither listed nor marked examined.
  auto unconfirmed = [&](int64_t id, const FileStamp& stamp) {
    ++report->unconfirmed_total;
    if (report->unconfirmed.size() >= StatusModel::kMaxSites) return;
    UnconfirmedFile file{id, {}};
    if (ShaOf(dir_fd, id, stamp, &file.sha256)) {
      report->unconfirmed.push_back(file);
      out.examined.push_back(id);
    }
  };

  // Both lists are sorted by id: walk them together.
  auto site = snap.sites.begin();
  // Advances the shared cursor past snapshot sites whose id is below `id`, reporting each of them
  // that was on disk as missing.
  const auto missing_before = [&](int64_t id) {
    for (; site != snap.sites.end() && site->id < id; ++site) {
      if (site->on_disk()) out.found.push_back({site->id, DriftKind::kMissing, now});
    }
  };
  for (int64_t id : on_disk) {
    missing_before(id);
    FileStamp stamp;
    // The cursor is not advanced here, so a confirmed site whose entry fails StampOf is later
    // passed by missing_before and reported missing.
    if (!StampOf(dir_fd, SiteFileName(id), &stamp)) {
      continue;  // gone meanwhile, or not a regular file: the store replaces such entries
    }
    if (site != snap.sites.end() && site->id == id) {
      const SiteStatus& s = *site++;
      if (!s.on_disk()) {
        unconfirmed(id, stamp);
      } else if (stamp != s.stamp) {
        Sha256 sha;
        // Marked examined before hashing so its looks_ entry survives Publish; a failed hash is
        // reported as changed.
        out.examined.push_back(id);
        if (!ShaOf(dir_fd, id, stamp, &sha) || sha != s.sha256) out.found.push_back({id, DriftKind::kChanged, now});
      }
      continue;
    }
    // beyond is searched by bisection, so it must be sorted.
    if (std::binary_search(snap.beyond.begin(), snap.beyond.end(), id)) continue;  // beyond the detail cap
    if (snap.last_full_sync != 0) {
      out.found.push_back({id, DriftKind::kUnknown, now});
    } else {
      unconfirmed(id, stamp);
    }
  }
  // Flushes the sites after the last disk id; e.g. snapshot {1, 3} both on disk and disk {1}
  // reports 3 missing here.
  missing_before(INT64_MAX);
  return out;
}

void DriftCheck::Publish(Findings findings, std::shared_ptr<DriftReport> report) {
  std::vector<int64_t>& examined = findings.examined;
  // Sorted for the binary search below; looks_ keeps only files this check read or reused.
  std::sort(examined.begin(), examined.end());
  std::erase_if(looks_, [&](const auto& entry) {
    return !std::binary_search(examined.begin(), examined.end(), entry.first);
  });
  // Rebuilt every check, so a file that stops drifting drops out and is warned about again if it
  // drifts later.
  std::unordered_map<int64_t, DriftedFile> drifting;
  for (DriftedFile& file : findings.found) {
    ++report->counts[static_cast<size_t>(file.kind)];
    auto before = drifting_.find(file.id);
    // A change of kind, e.g. changed to missing, logs again and restarts since.
    if (before != drifting_.end() && before->second.kind == file.kind) {
      file.since = before->second.since;
    } else {
      logger->Warnf("Site file {}{} drifted ({}) from what the agent last confirmed; left as it is, the next record or "
                    "full sync of the site rewrites it",
                    site_dir_, SiteFileName(file.id), DriftName(file.kind));
    }
    drifting.emplace(file.id, file);
    if (report->drifted.size() < StatusModel::kMaxSites) report->drifted.push_back(file);
  }
  drifting_ = std::move(drifting);
  model_->PublishDrift(std::move(report));
}

}  // namespace siteagent::controller
