/*
 * StatusModel stands in front of a metrics::Sink: it passes each metric on and keeps a picture of
 * the agent's state for the /status document. A batch is told through BatchBegins, then Record and
 * Removed for each site, then BatchEnds, which merges what was recorded into a fresh immutable
 * Snapshot and publishes it. Readers get the published snapshot, the latest DriftReport and a copy
 * of the StreamStatus under mu_, so they never see a half-built batch. StatusJson turns a
 * snapshot, a drift report (which may be null) and the stream state into the JSON text section by
 * section.
 */
#include "controller/status.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <numeric>

#include <fmt/format.h>

#include "controller/site_files.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace siteagent::controller {
namespace {

// StreamSection indexes this by position in stream.last_event_at, so the order has to follow the
// slots that EventHandled fills by metrics::EventType.
constexpr const char* kEventNames[] = {"ping", "website", "fullWebsite", "deleteWebsite", "other"};

// `text` cut to at most `max` bytes at a UTF-8 boundary, with "..." when cut;
// invalid UTF-8 replaced.
std::string Cut(std::string_view text, size_t max) {
  std::string valid = utils::ReplaceInvalidUtf8(text);  // a copy when valid
  if (valid.size() <= max) return valid;
  // Three bytes are kept back for the dots, so with max 10 bytes 0 to 6 stay; the loop then steps
  // back off UTF-8 continuation bytes (10xxxxxx) so that no character is split.
  size_t end = max - 3;
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end;
  valid.resize(end);
  valid += "...";
  return valid;
}

// Joins with single spaces and stops once past max so a long list is not built in full; Cut then
// trims to max and adds "..." only when something was dropped. Words splits this text on the
// spaces again.
std::string Joined(const std::vector<std::string>& parts, size_t max) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
    if (out.size() > max) break;
  }
  return Cut(out, max);
}

// Seconds are widened before multiplying so that the product does not overflow a 32-bit time_t.
int64_t Ns(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Inode, size, mtime and ctime; MergeSites hashes a file again only when this stamp differs, and
// the inode and ctime change on a replace or rewrite even when size and mtime are kept.
FileStamp StampFrom(const struct stat& st) {
  return {st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
}

// The site `id` of `sites` (by id); nullptr when none.
const SiteStatus* ById(const std::vector<SiteStatus>& sites, int64_t id) {
  // Binary search, so `sites` must be sorted by id; MergeSites builds each snapshot's sites in id
  // order.
  auto it = std::lower_bound(sites.begin(), sites.end(), id, [](const SiteStatus& s, int64_t v) { return s.id < v; });
  return it != sites.end() && it->id == id ? &*it : nullptr;
}

void SortUnique(std::vector<int64_t>* ids) {
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
}

}  // namespace

// kNone and any value outside the enum both fall through to "none".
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

// Does not follow links: a symlink, a directory or a failed stat all count as no file.
bool StampOf(int dir_fd, const std::string& name, FileStamp* stamp) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  *stamp = StampFrom(st);
  return true;
}

bool HashFile(int dir_fd, const std::string& name, Sha256* sha, FileStamp* stamp) {
  int raw = -1;
  do {
    // O_NOFOLLOW makes a symlink fail to open, and O_NONBLOCK keeps a FIFO in the name's place
    // from blocking the open.
    raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  utils::UniqueFd fd(raw);
  struct stat st {};
  // The stamp comes from the opened descriptor, not the name, so it describes the very file hashed
  // even if the name is replaced meanwhile.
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
  // Anything but a full 32-byte digest counts as failure, and the stamp is written only after
  // success.
  if (::EVP_DigestFinal_ex(ctx.get(), sha->data(), &len) != 1 || len != sha->size()) return false;
  *stamp = StampFrom(st);
  return true;
}

// Publishes an empty snapshot at once, so snapshot() is never null; drift_ stays null until the
// first PublishDrift, which StatusJson accepts.
StatusModel::StatusModel(std::string site_dir, metrics::Sink* inner, std::string server, WallClock clock)
    : site_dir_(std::move(site_dir)), inner_(inner), clock_(std::move(clock)) {
  stream_.server = std::move(server);
  stream_.since = Now();
  Publish(std::make_shared<const Snapshot>());
}

// Whole seconds since the epoch from the injected clock; 0 is taken as "never" when rendering.
int64_t StatusModel::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

// Hands out a shared pointer under mu_, so a reader keeps its snapshot alive while Publish swaps
// in the next one.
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

// Reads state_ without mu_: state_ is written only by Publish, and mu_ guards only snapshot_,
// drift_ and stream_.
void StatusModel::SetOutOfStep(bool out_of_step) {
  auto next = std::make_shared<Snapshot>(*state_);
  next->out_of_step = out_of_step;
  Publish(std::move(next));
}

// Kept in milliseconds; StreamOpened clears it and StreamSection shows it only while disconnected.
void StatusModel::PauseStarted(std::chrono::milliseconds pause) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  stream_.pause_until_ms = now_ms + pause.count();
}

// `report` must not be null; counts is indexed by DriftKind value, and the gauges are set before
// readers can see the report.
void StatusModel::PublishDrift(std::shared_ptr<const DriftReport> report) {
  for (auto [kind, gauge] : {std::pair{DriftKind::kChanged, metrics::Drift::kChanged},
                             std::pair{DriftKind::kMissing, metrics::Drift::kMissing},
                             std::pair{DriftKind::kUnknown, metrics::Drift::kUnknown}}) {
    inner_->SiteFilesDrifted(gauge, report->counts[static_cast<size_t>(kind)]);
  }
  std::lock_guard lock(mu_);
  drift_ = std::move(report);
}

// Clears every per-batch accumulator; kind_ decides in Record how detail slots are counted.
void StatusModel::BatchBegins(Batch kind) {
  begun_.fetch_add(1);
  under_way_.store(true);
  kind_ = kind;
  pending_.clear();
  pending_texts_.clear();
  beyond_ids_.clear();
  beyond_refused_.clear();
  removed_.clear();
  detail_added_ = 0;
}

void StatusModel::Record(const model::WebsiteConfig& website, const errors::Error& err) {
  // Detail for a site that has it, or while there is room; a full
  // synchronisation keeps only its own sites.
  Pending p;
  p.id = website.Id;
  p.err = err;
  // A full synchronisation drops all earlier sites, so its slots are counted from zero.
  if (kind_ == Batch::kFullSync) {
    p.detail = detail_added_ < kMaxSites;
    detail_added_ += p.detail ? 1 : 0;
  } else if (ById(state_->sites, website.Id) != nullptr) {
    p.detail = true;
  } else {
    // For example, with kMaxSites - 2 sites listed and two new sites already given detail in this
    // batch, a third new site goes beyond.
    p.detail = state_->sites.size() + detail_added_ < kMaxSites;
    detail_added_ += p.detail ? 1 : 0;
  }
  if (!p.detail) {
    // The index into beyond_ids_ is stored rather than the id, so TakeRecordsBeyond can tell
    // whether the last record of an id was refused; indices are pushed in rising order, which
    // keeps this list sorted for binary search.
    if (err) beyond_refused_.push_back(static_cast<uint32_t>(beyond_ids_.size()));
    beyond_ids_.push_back(website.Id);
    return;
  }
  {
    const std::string names = Joined(website.ServerNames, kMaxNames);
    const std::string ports = Joined(website.Ports, kMaxPorts);
    // Pending holds only an offset and two lengths into pending_texts_, so one buffer carries
    // every record's names and ports.
    p.text = static_cast<uint32_t>(pending_texts_.size());
    p.names_size = static_cast<uint16_t>(names.size());
    p.ports_size = static_cast<uint16_t>(ports.size());
    pending_texts_ += names;
    pending_texts_ += ports;
  }
  pending_.push_back(std::move(p));
}

void StatusModel::Removed(std::string_view site_file) {
  // Names not spelt as SiteFileName spells them are ignored; whether the file really went is
  // checked in BatchEnds.
  if (const std::optional<int64_t> id = SiteOfFileName(site_file)) removed_.push_back(*id);
}

// Binary search, so `gone` must be sorted, as GoneRemovals leaves it.
bool StatusModel::Ended::Gone(int64_t id) const { return std::binary_search(gone.begin(), gone.end(), id); }

void StatusModel::BatchEnds(Batch kind, const errors::Error& whole, bool out_of_step) {
  const Snapshot& old = *state_;
  Ended ended;
  ended.now = Now();
  // Only a full synchronisation that succeeded as a whole replaces the site list; a failed one
  // merges like any other batch.
  ended.full = kind == Batch::kFullSync && !whole;
  auto next = std::make_shared<Snapshot>();
  next->out_of_step = out_of_step;
  next->last_failure = old.last_failure;
  next->last_failure_at = old.last_failure_at;
  next->last_full_sync = ended.full ? ended.now : old.last_full_sync;
  next->batches = old.batches + 1;
  // removed_ is kept even then, because GoneRemovals checks the disk for each deletion.
  if (whole) {
    next->last_failure = Cut(whole.message(), kMaxRefusal);
    next->last_failure_at = ended.now;
    // Nothing of it applied.
    pending_.clear();
    beyond_ids_.clear();
    beyond_refused_.clear();
  }
  // If the directory cannot be opened, the -1 makes every removal count as gone and every applied
  // site lose its stamp.
  const utils::UniqueFd dir(::open(site_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ended.dir = dir.get();
  ended.gone = GoneRemovals(ended.dir);
  // The order matters: pending_ must be sorted and deduplicated before MergeSites walks it and
  // Recorded searches it, ended.beyond must exist before the refusals and beyond lists are merged,
  // and MergeBeyond runs last because it drops ids that next->sites now lists.
  KeepLastRecords();
  TakeRecordsBeyond(&ended);
  MergeRefusals(old, ended, MergeSites(old, ended, next.get()), next.get());
  MergeBeyond(old, ended, next.get());

  if (ended.full) inner_->FullSyncCompleted(static_cast<double>(ended.now));
  // Their memory too, not only their elements.
  std::vector<Pending>().swap(pending_);
  std::string().swap(pending_texts_);
  detail_added_ = 0;
  Publish(std::move(next));
  // The batch counts as under way until its snapshot is published.
  under_way_.store(false);
}

std::vector<int64_t> StatusModel::GoneRemovals(int dir_fd) const {
  // A failed deletion may have removed files all the same.
  std::vector<int64_t> gone;
  for (int64_t id : removed_) {
    FileStamp stamp;
    // A file still present as a regular file is not gone; any other entry in its place counts as
    // gone.
    if (dir_fd < 0 || !StampOf(dir_fd, SiteFileName(id), &stamp)) gone.push_back(id);
  }
  SortUnique(&gone);
  return gone;
}

void StatusModel::KeepLastRecords() {
  // The last record of a site wins.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.id < b.id; });
  size_t kept = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (i + 1 == pending_.size() || pending_[i + 1].id != pending_[i].id) pending_[kept++] = std::move(pending_[i]);
  }
  pending_.resize(kept);
}

void StatusModel::TakeRecordsBeyond(Ended* ended) {
  // The same for the sites without detail: their ids, and those whose last
  // record was refused, each sorted.
  std::vector<uint32_t> order(beyond_ids_.size());
  // Indices are sorted rather than ids, so the index of each id's last record survives to be
  // looked up in beyond_refused_.
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [this](uint32_t x, uint32_t y) { return beyond_ids_[x] < beyond_ids_[y]; });
  ended->beyond.reserve(order.size());
  for (size_t j = 0; j < order.size(); ++j) {
    const uint32_t k = order[j];
    // Only the last of a run is taken: with beyond_ids_ [9, 4, 9] and refused index 0, order is
    // [1, 0, 2], index 0 is skipped, and 9 is kept through index 2, which was not refused.
    if (j + 1 < order.size() && beyond_ids_[order[j + 1]] == beyond_ids_[k]) continue;
    ended->beyond.push_back(beyond_ids_[k]);
    if (std::binary_search(beyond_refused_.begin(), beyond_refused_.end(), k)) {
      ended->refused_beyond.push_back(beyond_ids_[k]);
    }
  }
  std::vector<int64_t>().swap(beyond_ids_);
  std::vector<uint32_t>().swap(beyond_refused_);
}

// Merges two lists sorted by id: the earlier sites that are not gone and the batch's kept records,
// a record replacing the earlier site with its id. Refused records come back as refusals; their
// site keeps its earlier hash, stamp and confirmation but takes the new names and ports.
std::vector<Refusal> StatusModel::MergeSites(const Snapshot& old, const Ended& ended, Snapshot* next) const {
  // The records' sites merged into the earlier ones (none after a full
  // synchronisation), both by id.
  const std::vector<SiteStatus> none;
  const std::vector<SiteStatus>& before = ended.full ? none : old.sites;
  // detail_added_ counts the slots new sites took in this batch, so this covers the merged list.
  next->sites.reserve(before.size() + detail_added_);
  next->texts.reserve(old.texts.size() + pending_texts_.size());
  const auto add = [next](SiteStatus site, std::string_view names, std::string_view ports) {
    site.text = static_cast<uint32_t>(next->texts.size());
    next->texts += names;
    next->texts += ports;
    next->sites.push_back(site);
  };
  std::vector<Refusal> refusals;
  auto b = before.begin();
  for (const Pending& p : pending_) {
    if (!p.detail) continue;
    for (; b != before.end() && b->id < p.id; ++b) {
      if (!ended.Gone(b->id)) add(*b, old.names(*b), old.ports(*b));
    }
    if (b != before.end() && b->id == p.id) ++b;
    SiteStatus site;
    // Looked up in the old sites even after a full synchronisation, so an unchanged file's hash is
    // carried over without reading it again.
    if (const SiteStatus* earlier = ById(old.sites, p.id)) site = *earlier;
    site.id = p.id;
    site.names_size = p.names_size;
    site.ports_size = p.ports_size;
    if (p.err) {
      refusals.push_back({p.id, ended.now, Cut(p.err.message(), kMaxRefusal)});
    } else {
      site.confirmed_at = ended.now;
      // A file whose stamp is the one read last time holds the same text.
      const std::string name = SiteFileName(p.id);
      FileStamp stamp;
      // The file is hashed only if the directory failed to open, no earlier stamp exists, the stat
      // fails or the stamp differs; if hashing fails the stamp is left empty.
      if (ended.dir < 0 || !site.on_disk() || !StampOf(ended.dir, name, &stamp) || stamp != site.stamp) {
        if (ended.dir < 0 || !HashFile(ended.dir, name, &site.sha256, &site.stamp)) site.stamp = FileStamp{};
      }
    }
    const std::string_view texts(pending_texts_);
    add(site, texts.substr(p.text, p.names_size), texts.substr(p.text + p.names_size, p.ports_size));
  }
  for (; b != before.end(); ++b) {
    if (!ended.Gone(b->id)) add(*b, old.names(*b), old.ports(*b));
  }
  return refusals;
}

// Needs pending_ sorted by id, as KeepLastRecords leaves it, and ended.beyond sorted, as
// TakeRecordsBeyond builds it.
bool StatusModel::Recorded(const Ended& ended, int64_t id) const {
  const auto it = std::lower_bound(pending_.begin(), pending_.end(), id,
                                   [](const Pending& p, int64_t v) { return p.id < v; });
  return (it != pending_.end() && it->id == id) || std::binary_search(ended.beyond.begin(), ended.beyond.end(), id);
}

void StatusModel::MergeRefusals(const Snapshot& old, const Ended& ended, std::vector<Refusal> refusals,
                                Snapshot* next) const {
  // A later record of the site, applied or refused, replaces one.
  if (!ended.full) {
    for (const Refusal& r : old.refusals) {
      if (!Recorded(ended, r.id) && !ended.Gone(r.id)) refusals.push_back(r);
    }
  }
  // Sorted by id for the walk in SitesSection.
  std::sort(refusals.begin(), refusals.end(), [](const Refusal& x, const Refusal& y) { return x.id < y.id; });
  next->refusals = std::move(refusals);
}

// Earlier ids without detail are carried over unless a full synchronisation succeeded, and an
// earlier refusal among them lasts only until the site is recorded again. The union is then
// sorted, deduplicated and cleared of gone sites and of sites that now have detail.
void StatusModel::MergeBeyond(const Snapshot& old, const Ended& ended, Snapshot* next) const {
  if (!ended.full) {
    next->beyond = old.beyond;
    for (int64_t id : old.refused_beyond) {
      if (!Recorded(ended, id)) next->refused_beyond.push_back(id);
    }
  }
  next->beyond.insert(next->beyond.end(), ended.beyond.begin(), ended.beyond.end());
  next->refused_beyond.insert(next->refused_beyond.end(), ended.refused_beyond.begin(), ended.refused_beyond.end());
  for (std::vector<int64_t>* ids : {&next->beyond, &next->refused_beyond}) {
    SortUnique(ids);
    std::erase_if(*ids, [&](int64_t id) { return ended.Gone(id) || ById(next->sites, id) != nullptr; });
  }
}

void StatusModel::Publish(std::shared_ptr<const Snapshot> next) {
  // state_ is set first, without the lock, for the batch side; readers see the snapshot only when
  // snapshot_ is set under mu_.
  state_ = next;
  inner_->SitesRefused(next->refused());
  inner_->NginxOutOfStep(next->out_of_step);
  std::lock_guard lock(mu_);
  snapshot_ = std::move(next);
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
    // `since` now marks when the stream went down.
    stream_.connected = false;
    stream_.since = Now();
  }
  inner_->StreamEnded(reason);
}

void StatusModel::EventHandled(metrics::EventType type, bool ok, metrics::Seconds took) {
  {
    std::lock_guard lock(mu_);
    // The event type indexes the same slot that StreamSection names through kEventNames.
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

// These calls go straight to the inner sink and leave the status untouched.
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
  // 0 stands for never and is rendered as null.
  if (unix_seconds == 0) {
    *out += "null";
    return;
  }
  const time_t t = unix_seconds;
  tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  // A quoted UTC time in ISO 8601 form, with whole seconds.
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

// Splits Joined text on single spaces and skips empty words, so "a  b" gives ["a","b"]; a "..."
// from Cut stays on the last word.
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

namespace {

using namespace std::string_view_literals;

// The sections of the /status document, in order; each appends to *out.

void StreamSection(std::string* out, const StreamStatus& stream) {
  *out += "{\"stream\":{\"connected\":"sv;
  *out += stream.connected ? "true"sv : "false"sv;
  *out += ",\"since\":"sv;
  Time(out, stream.since);
  *out += ",\"server\":"sv;
  Str(out, stream.server);
  *out += ",\"last_events\":{"sv;
  for (size_t t = 0; t < stream.last_event_at.size(); ++t) {
    if (t) *out += ',';
    Str(out, kEventNames[t]);
    *out += ':';
    Time(out, stream.last_event_at[t]);
  }
  *out += "},\"reconnect_pause_until\":"sv;
  // A pause shows only while the stream is down and one is set, truncated from milliseconds to
  // whole seconds.
  if (stream.pause_until_ms == 0 || stream.connected) {
    *out += "null"sv;
  } else {
    Time(out, stream.pause_until_ms / 1000);
  }
  *out += '}';
}

void NginxSection(std::string* out, const Snapshot& snap, const StreamStatus& stream, pid_t master_pid) {
  *out += ",\"nginx\":{\"master_pid\":"sv;
  // A pid of zero or less means no known master process and is rendered as null.
  if (master_pid > 0) {
    fmt::format_to(std::back_inserter(*out), "{}", master_pid);
  } else {
    *out += "null"sv;
  }
  *out += ",\"last_reload_confirmed\":"sv;
  Time(out, stream.last_reload_confirmed);
  *out += ",\"out_of_step\":"sv;
  *out += snap.out_of_step ? "true"sv : "false"sv;
  *out += ",\"last_failure\":"sv;
  // A failure is shown only once it has a time; the message alone is not checked.
  if (snap.last_failure_at == 0) {
    *out += "null"sv;
  } else {
    *out += "{\"error\":"sv;
    Str(out, snap.last_failure);
    *out += ",\"at\":"sv;
    Time(out, snap.last_failure_at);
    *out += '}';
  }
  *out += '}';
}

// One site's entry, with its refusal and drift, if any.
void SiteEntry(std::string* out, const Snapshot& snap, const SiteStatus& site, const Refusal* refusal,
               const DriftedFile* drift) {
  // "{{" is fmt's escape for a literal brace.
  fmt::format_to(std::back_inserter(*out), "{{\"id\":{},\"sha256\":", site.id);
  if (site.on_disk()) {
    Hex(out, site.sha256);
  } else {
    *out += "null"sv;
  }
  *out += ",\"server_names\":"sv;
  Words(out, snap.names(site));
  *out += ",\"ports\":"sv;
  Words(out, snap.ports(site));
  *out += ",\"confirmed_at\":"sv;
  Time(out, site.confirmed_at);
  *out += ",\"refused\":"sv;
  if (refusal != nullptr) {
    *out += "{\"error\":"sv;
    Str(out, refusal->error);
    *out += ",\"at\":"sv;
    Time(out, refusal->at);
    *out += '}';
  } else {
    *out += "null"sv;
  }
  *out += ",\"drift\":"sv;
  if (drift != nullptr) {
    *out += "{\"kind\":"sv;
    Str(out, DriftName(drift->kind));
    *out += ",\"since\":"sv;
    Time(out, drift->since);
    *out += '}';
  } else {
    *out += "null"sv;
  }
  *out += '}';
}

void SitesSection(std::string* out, const Snapshot& snap, const std::vector<DriftedFile>& drifted) {
  *out += ",\"sites\":["sv;
  // Refusals and drift by id, merged with the sites as all are sorted.
  auto d = drifted.begin();
  auto r = snap.refusals.begin();
  // Both cursors only move forward, so the sites, refusals and drift lists are each walked once; a
  // refusal or drift for an id not listed is passed over.
  for (size_t i = 0; i < snap.sites.size(); ++i) {
    const SiteStatus& site = snap.sites[i];
    if (i) *out += ',';
    while (r != snap.refusals.end() && r->id < site.id) ++r;
    while (d != drifted.end() && d->id < site.id) ++d;
    SiteEntry(out, snap, site, r != snap.refusals.end() && r->id == site.id ? &*r : nullptr,
              d != drifted.end() && d->id == site.id ? &*d : nullptr);
  }
  *out += ']';
}

void DriftSections(std::string* out, const DriftReport* drift, const std::vector<DriftedFile>& drifted) {
  *out += ",\"unconfirmed\":["sv;
  // With no drift report yet, the lists are empty, checked_at is null and every count is zero.
  if (drift) {
    for (size_t i = 0; i < drift->unconfirmed.size(); ++i) {
      if (i) *out += ',';
      fmt::format_to(std::back_inserter(*out), "{{\"id\":{},\"sha256\":", drift->unconfirmed[i].id);
      Hex(out, drift->unconfirmed[i].sha256);
      *out += '}';
    }
  }
  *out += "],\"drift\":{\"checked_at\":"sv;
  Time(out, drift ? drift->checked_at : 0);
  for (DriftKind kind : {DriftKind::kChanged, DriftKind::kMissing, DriftKind::kUnknown}) {
    *out += ',';
    Str(out, DriftName(kind));
    fmt::format_to(std::back_inserter(*out), ":{}", drift ? drift->counts[static_cast<size_t>(kind)] : 0);
  }
  *out += ",\"files\":["sv;
  for (size_t i = 0; i < drifted.size(); ++i) {
    if (i) *out += ',';
    fmt::format_to(std::back_inserter(*out), "{{\"id\":{},\"kind\":", drifted[i].id);
    Str(out, DriftName(drifted[i].kind));
    *out += ",\"since\":"sv;
    Time(out, drifted[i].since);
    *out += '}';
  }
  *out += "]}"sv;
}

void TotalsSection(std::string* out, const Snapshot& snap, const DriftReport* drift) {
  // "truncated" is true when any site was left without detail; "drifted" sums three of the
  // report's counts.
  fmt::format_to(std::back_inserter(*out),
                 ",\"totals\":{{\"sites\":{},\"sites_listed\":{},\"truncated\":{},\"refused\":{},"
                 "\"unconfirmed\":{},\"drifted\":{},\"last_full_sync\":",
                 snap.total(), snap.sites.size(), snap.beyond.empty() ? "false"sv : "true"sv, snap.refused(),
                 drift ? drift->unconfirmed_total : 0,
                 drift ? drift->counts[1] + drift->counts[2] + drift->counts[3] : 0);
  Time(out, snap.last_full_sync);
  *out += '}';
}

}  // namespace

std::string StatusJson(const Snapshot& snap, const DriftReport* drift, const StreamStatus& stream,
                       pid_t master_pid) {
  std::string out;
  // A size guess from the site and unconfirmed counts to limit regrowth; the string still grows if
  // the guess is short.
  out.reserve(512 + snap.sites.size() * 300 + (drift ? drift->unconfirmed.size() * 100 : 0));
  const std::vector<DriftedFile> no_drift;
  // A null report renders as if nothing had drifted.
  const std::vector<DriftedFile>& drifted = drift ? drift->drifted : no_drift;
  StreamSection(&out, stream);
  NginxSection(&out, snap, stream, master_pid);
  SitesSection(&out, snap, drifted);
  DriftSections(&out, drift, drifted);
  TotalsSection(&out, snap, drift);
  out += "}\n";
  return out;
}

}  // namespace siteagent::controller
