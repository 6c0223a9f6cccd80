#include "controller/status.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "utils/fd.h"
#include "utils/text.h"

namespace siteagent::controller {
namespace {

constexpr std::string_view kSitePrefix = "IF_backend_";
constexpr const char* kEventNames[] = {"ping", "website", "fullWebsite", "deleteWebsite", "other"};

// `text` cut to at most `max` bytes at a UTF-8 boundary, with "..." when cut;
// invalid UTF-8 replaced.
std::string Cut(std::string_view text, size_t max) {
  std::string valid = utils::ValidUtf8(text) ? std::string(text) : utils::ReplaceInvalidUtf8(text);
  if (valid.size() <= max) return valid;
  size_t end = max - 3;
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end;
  valid.resize(end);
  valid += "...";
  return valid;
}

std::string Joined(const std::vector<std::string>& parts, size_t max) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
    if (out.size() > max) break;
  }
  return Cut(out, max);
}

int64_t Ns(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

FileStamp StampFrom(const struct stat& st) {
  return {st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
}

template <typename Sites>
auto ById(Sites& sites, int64_t id) {
  return std::lower_bound(sites.begin(), sites.end(), id,
                          [](const std::shared_ptr<const SiteStatus>& s, int64_t v) { return s->id < v; });
}

void SortUnique(std::vector<int64_t>* ids) {
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
}

}  // namespace

std::string_view DriftName(DriftKind kind) {
  switch (kind) {
    case DriftKind::kChanged:
      return "changed";
    case DriftKind::kMissing:
      return "missing";
    case DriftKind::kUnknown:
      return "unknown";
    case DriftKind::kNone:
      break;
  }
  return "none";
}

bool SiteIdOf(std::string_view name, int64_t* id) {
  if (!name.starts_with(kSitePrefix) || name.size() == kSitePrefix.size()) return false;
  const std::string_view digits = name.substr(kSitePrefix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *id);
  return ec == std::errc() && end == digits.data() + digits.size();
}

bool StampOf(int dir_fd, const std::string& name, FileStamp* stamp) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  *stamp = StampFrom(st);
  return true;
}

bool HashFile(int dir_fd, const std::string& name, Sha256* sha, FileStamp* stamp) {
  int raw = -1;
  do {
    raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  utils::UniqueFd fd(raw);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> ctx(::EVP_MD_CTX_new(), &::EVP_MD_CTX_free);
  if (!ctx || ::EVP_DigestInit_ex(ctx.get(), ::EVP_sha256(), nullptr) != 1) return false;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    ::EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned len = 0;
  if (::EVP_DigestFinal_ex(ctx.get(), sha->data(), &len) != 1 || len != sha->size()) return false;
  *stamp = StampFrom(st);
  return true;
}

StatusModel::StatusModel(std::string site_dir, metrics::Sink* inner, std::string server, WallClock clock)
    : site_dir_(std::move(site_dir)), inner_(inner), clock_(std::move(clock)) {
  stream_.server = std::move(server);
  stream_.since = Now();
  Publish();
}

int64_t StatusModel::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

std::shared_ptr<const Snapshot> StatusModel::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

std::shared_ptr<const DriftReport> StatusModel::drift() const {
  std::lock_guard lock(mu_);
  return drift_;
}

StreamStatus StatusModel::stream() const {
  std::lock_guard lock(mu_);
  return stream_;
}

void StatusModel::SetOutOfStep(bool out_of_step) {
  state_.out_of_step = out_of_step;
  Publish();
}

void StatusModel::PauseStarted(std::chrono::milliseconds pause) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  stream_.pause_until_ms = now_ms + pause.count();
}

void StatusModel::PublishDrift(std::shared_ptr<const DriftReport> report) {
  for (auto [kind, gauge] : {std::pair{DriftKind::kChanged, metrics::Drift::kChanged},
                             std::pair{DriftKind::kMissing, metrics::Drift::kMissing},
                             std::pair{DriftKind::kUnknown, metrics::Drift::kUnknown}}) {
    inner_->SiteFilesDrifted(gauge, report->counts[static_cast<size_t>(kind)]);
  }
  std::lock_guard lock(mu_);
  drift_ = std::move(report);
}

void StatusModel::BatchBegins(Batch /*kind*/) {
  begun_.fetch_add(1);
  under_way_.store(true);
  pending_.clear();
  removed_.clear();
  applied_ids_.clear();
  refused_ids_.clear();
  detail_added_ = 0;
}

void StatusModel::Record(const model::WebsiteConfig& website, const errors::Error& err) {
  // Detail for a site that has it, or while there is room.
  auto it = ById(sites_, website.Id);
  const bool has = it != sites_.end() && (*it)->id == website.Id;
  if (!has && sites_.size() + detail_added_ >= kMaxSites) {
    (err ? refused_ids_ : applied_ids_).push_back(website.Id);
    return;
  }
  Pending p{err.ok(), has ? std::make_shared<SiteStatus>(**it) : std::make_shared<SiteStatus>(), err};
  if (!has) ++detail_added_;
  p.site->id = website.Id;
  p.site->names = Joined(website.ServerNames, kMaxNames);
  p.site->ports = Joined(website.Ports, kMaxPorts);
  pending_.push_back(std::move(p));
}

void StatusModel::Removed(std::string_view site_file) {
  int64_t id = 0;
  if (SiteIdOf(site_file, &id)) removed_.push_back(id);
}

void StatusModel::BatchEnds(Batch kind, const errors::Error& whole, bool out_of_step) {
  const int64_t now = Now();
  state_.out_of_step = out_of_step;
  ++state_.batches;
  if (whole) {
    state_.last_failure = Cut(whole.message(), kMaxRefusal);
    state_.last_failure_at = now;
  }
  utils::UniqueFd dir(::open(site_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Removals (a failed deletion may have removed files all the same).
  std::vector<int64_t> gone;
  for (int64_t id : removed_) {
    FileStamp stamp;
    if (!dir.valid() || !StampOf(dir.get(), std::string(kSitePrefix) + std::to_string(id), &stamp)) {
      gone.push_back(id);
    }
  }
  SortUnique(&gone);
  const bool full = kind == Batch::kFullSync && !whole;

  // Sites: a full sync keeps only the sites it listed.
  std::vector<std::shared_ptr<const SiteStatus>> sites;
  std::vector<int64_t> known;
  std::vector<int64_t> refused_beyond;
  if (!full) {
    sites = sites_;
    known = *known_;
    refused_beyond = refused_beyond_;
  }
  auto erase_ids = [](std::vector<int64_t>* ids, const std::vector<int64_t>& drop) {
    std::vector<int64_t> kept;
    std::set_difference(ids->begin(), ids->end(), drop.begin(), drop.end(), std::back_inserter(kept));
    *ids = std::move(kept);
  };
  std::vector<std::shared_ptr<const SiteStatus>> updated;
  std::vector<int64_t> refused_now = std::move(refused_ids_), applied_now = std::move(applied_ids_);
  refused_ids_ = {};
  applied_ids_ = {};
  if (whole) {
    refused_now.clear();
    applied_now.clear();
  } else {
    known.insert(known.end(), applied_now.begin(), applied_now.end());
    known.insert(known.end(), refused_now.begin(), refused_now.end());
    for (Pending& p : pending_) {
      SiteStatus& site = *p.site;
      known.push_back(site.id);
      if (p.ok) {
        site.confirmed_at = now;
        site.refused_at = 0;
        site.refusal.clear();
        FileStamp stamp;
        // A file whose stamp is the one read last time holds the same text.
        if (dir.valid() && site.on_disk && StampOf(dir.get(), std::string(kSitePrefix) + std::to_string(site.id),
                                                   &stamp) && stamp == site.stamp) {
          // unchanged
        } else {
          site.on_disk = dir.valid() && HashFile(dir.get(), std::string(kSitePrefix) + std::to_string(site.id),
                                                 &site.sha256, &site.stamp);
        }
      } else {
        site.refused_at = now;
        site.refusal = Cut(p.err.message(), kMaxRefusal);
      }
      updated.push_back(std::move(p.site));
    }
  }
  pending_ = {};
  detail_added_ = 0;
  // Later records of a site win: keep the last update of each id.
  std::stable_sort(updated.begin(), updated.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  for (size_t i = 0; i < updated.size(); ++i) {
    if (i + 1 < updated.size() && updated[i + 1]->id == updated[i]->id) continue;
    auto it = ById(sites, updated[i]->id);
    if (it != sites.end() && (*it)->id == updated[i]->id) {
      *it = updated[i];
    } else {
      sites.insert(it, updated[i]);
    }
  }
  SortUnique(&known);
  SortUnique(&refused_now);
  SortUnique(&applied_now);
  erase_ids(&refused_beyond, applied_now);
  refused_beyond.insert(refused_beyond.end(), refused_now.begin(), refused_now.end());
  SortUnique(&refused_beyond);
  if (!gone.empty()) {
    erase_ids(&known, gone);
    erase_ids(&refused_beyond, gone);
    std::erase_if(sites, [&gone](const auto& s) { return std::binary_search(gone.begin(), gone.end(), s->id); });
  }
  if (full) {
    state_.last_full_sync = now;
    inner_->FullSyncCompleted(static_cast<double>(now));
  }
  sites_ = std::move(sites);
  known_ = std::make_shared<const std::vector<int64_t>>(std::move(known));
  refused_beyond_ = std::move(refused_beyond);
  state_.truncated = known_->size() > sites_.size();
  state_.refused = refused_beyond_.size();
  for (const auto& site : sites_) state_.refused += site->refused_at != 0 ? 1 : 0;
  Publish();
  under_way_.store(false);
}

void StatusModel::Publish() {
  auto snap = std::make_shared<Snapshot>(state_);
  snap->sites = sites_;
  snap->known = known_;
  inner_->SitesRefused(snap->refused);
  inner_->NginxOutOfStep(snap->out_of_step);
  std::lock_guard lock(mu_);
  snapshot_ = std::move(snap);
}

void StatusModel::StreamOpened() {
  {
    std::lock_guard lock(mu_);
    stream_.connected = true;
    stream_.since = Now();
    stream_.pause_until_ms = 0;
  }
  inner_->StreamOpened();
}

void StatusModel::StreamEnded(metrics::StreamEnd reason) {
  {
    std::lock_guard lock(mu_);
    stream_.connected = false;
    stream_.since = Now();
  }
  inner_->StreamEnded(reason);
}

void StatusModel::EventHandled(metrics::EventType type, bool ok, metrics::Seconds took) {
  {
    std::lock_guard lock(mu_);
    stream_.last_event_at[static_cast<size_t>(type)] = Now();
  }
  inner_->EventHandled(type, ok, took);
}

void StatusModel::ChangeApplied() {
  {
    std::lock_guard lock(mu_);
    stream_.last_reload_confirmed = Now();
  }
  inner_->ChangeApplied();
}

void StatusModel::NginxRun(metrics::NginxCommand command, metrics::NginxResult result, metrics::Seconds took) {
  inner_->NginxRun(command, result, took);
}
void StatusModel::EventsQueued(size_t count) { inner_->EventsQueued(count); }
void StatusModel::SiteFiles(size_t count) { inner_->SiteFiles(count); }
void StatusModel::PageWrite(metrics::Page page, bool ok) { inner_->PageWrite(page, ok); }
void StatusModel::ForbiddenPageRestored() { inner_->ForbiddenPageRestored(); }
void StatusModel::SitesRefused(size_t count) { inner_->SitesRefused(count); }
void StatusModel::NginxOutOfStep(bool out_of_step) { inner_->NginxOutOfStep(out_of_step); }
void StatusModel::FullSyncCompleted(double unix_seconds) { inner_->FullSyncCompleted(unix_seconds); }
void StatusModel::SiteFilesDrifted(metrics::Drift kind, size_t count) { inner_->SiteFilesDrifted(kind, count); }

// ---------------------------------------------------------------------------
// The document.

namespace {

void Str(std::string* out, std::string_view text) {
  out->push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(*out), "\\u{:04x}", c);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

void Time(std::string* out, int64_t unix_seconds) {
  if (unix_seconds == 0) {
    *out += "null";
    return;
  }
  const time_t t = unix_seconds;
  tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "\"%Y-%m-%dT%H:%M:%SZ\"", &utc);
  out->append(buf, n);
}

void Hex(std::string* out, const Sha256& sha) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out->push_back('"');
  for (unsigned char b : sha) {
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 15]);
  }
  out->push_back('"');
}

void Words(std::string* out, std::string_view joined) {
  out->push_back('[');
  bool first = true;
  while (!joined.empty()) {
    const size_t blank = joined.find(' ');
    const std::string_view word = joined.substr(0, blank);
    if (!word.empty()) {
      if (!first) out->push_back(',');
      first = false;
      Str(out, word);
    }
    if (blank == std::string_view::npos) break;
    joined.remove_prefix(blank + 1);
  }
  out->push_back(']');
}

}  // namespace

std::string StatusJson(const Snapshot& snap, const DriftReport* drift, const StreamStatus& stream,
                       pid_t master_pid) {
  std::string out;
  out.reserve(512 + snap.sites.size() * 300 + (drift ? drift->unconfirmed.size() * 100 : 0));
  auto append = [&out](std::string_view s) { out += s; };
  append("{\"stream\":{\"connected\":");
  append(stream.connected ? "true" : "false");
  append(",\"since\":");
  Time(&out, stream.since);
  append(",\"server\":");
  Str(&out, stream.server);
  append(",\"last_events\":{");
  for (size_t t = 0; t < stream.last_event_at.size(); ++t) {
    if (t) out += ',';
    Str(&out, kEventNames[t]);
    out += ':';
    Time(&out, stream.last_event_at[t]);
  }
  append("},\"reconnect_pause_until\":");
  if (stream.pause_until_ms == 0 || stream.connected) {
    append("null");
  } else {
    Time(&out, stream.pause_until_ms / 1000);
  }
  append("},\"nginx\":{\"master_pid\":");
  if (master_pid > 0) {
    fmt::format_to(std::back_inserter(out), "{}", master_pid);
  } else {
    append("null");
  }
  append(",\"last_reload_confirmed\":");
  Time(&out, stream.last_reload_confirmed);
  append(",\"out_of_step\":");
  append(snap.out_of_step ? "true" : "false");
  append(",\"last_failure\":");
  if (snap.last_failure_at == 0) {
    append("null");
  } else {
    append("{\"error\":");
    Str(&out, snap.last_failure);
    append(",\"at\":");
    Time(&out, snap.last_failure_at);
    out += '}';
  }
  append("},\"sites\":[");
  // Drift by id, merged with the sites as both are sorted.
  const std::vector<DriftedFile> no_drift;
  const std::vector<DriftedFile>& drifted = drift ? drift->drifted : no_drift;
  auto d = drifted.begin();
  for (size_t i = 0; i < snap.sites.size(); ++i) {
    const SiteStatus& site = *snap.sites[i];
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"sha256\":", site.id);
    if (site.on_disk) {
      Hex(&out, site.sha256);
    } else {
      append("null");
    }
    append(",\"server_names\":");
    Words(&out, site.names);
    append(",\"ports\":");
    Words(&out, site.ports);
    append(",\"confirmed_at\":");
    Time(&out, site.confirmed_at);
    append(",\"refused\":");
    if (site.refused_at == 0) {
      append("null");
    } else {
      append("{\"error\":");
      Str(&out, site.refusal);
      append(",\"at\":");
      Time(&out, site.refused_at);
      out += '}';
    }
    while (d != drifted.end() && d->id < site.id) ++d;
    append(",\"drift\":");
    if (d != drifted.end() && d->id == site.id) {
      append("{\"kind\":");
      Str(&out, DriftName(d->kind));
      append(",\"since\":");
      Time(&out, d->since);
      out += '}';
    } else {
      append("null");
    }
    out += '}';
  }
  append("],\"unconfirmed\":[");
  if (drift) {
    for (size_t i = 0; i < drift->unconfirmed.size(); ++i) {
      if (i) out += ',';
      fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"sha256\":", drift->unconfirmed[i].id);
      Hex(&out, drift->unconfirmed[i].sha256);
      out += '}';
    }
  }
  append("],\"drift\":{\"checked_at\":");
  Time(&out, drift ? drift->checked_at : 0);
  for (DriftKind kind : {DriftKind::kChanged, DriftKind::kMissing, DriftKind::kUnknown}) {
    out += ',';
    Str(&out, DriftName(kind));
    fmt::format_to(std::back_inserter(out), ":{}", drift ? drift->counts[static_cast<size_t>(kind)] : 0);
  }
  append(",\"files\":[");
  for (size_t i = 0; i < drifted.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"kind\":", drifted[i].id);
    Str(&out, DriftName(drifted[i].kind));
    append(",\"since\":");
    Time(&out, drifted[i].since);
    out += '}';
  }
  fmt::format_to(std::back_inserter(out),
                 "]}},\"totals\":{{\"sites\":{},\"sites_listed\":{},\"truncated\":{},\"refused\":{},"
                 "\"unconfirmed\":{},\"drifted\":{},\"last_full_sync\":",
                 snap.known->size(), snap.sites.size(), snap.truncated ? "true" : "false", snap.refused,
                 drift ? drift->unconfirmed_total : 0,
                 drift ? drift->counts[1] + drift->counts[2] + drift->counts[3] : 0);
  Time(&out, snap.last_full_sync);
  append("}}\n");
  return out;
}

}  // namespace siteagent::controller
