#include "controller/plan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace siteagent::controller {

using errors::Error;

Fingerprint FingerprintOf(std::string_view text) {
  Fingerprint out;
  out.size = text.size();
  unsigned int length = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate its context. Such a
  // fingerprint equals no other, so the text counts as changed and is written.
  if (EVP_Digest(text.data(), text.size(), out.sha256.data(), &length, EVP_sha256(), nullptr) != 1) {
    static std::atomic<uint64_t> failures{0};
    out.sha256.fill(0xff);
    const uint64_t n = ++failures;
    std::memcpy(out.sha256.data(), &n, sizeof n);
  }
  return out;
}

std::optional<uint32_t> Plan::ChangeOf(uint32_t record) const {
  const auto it = std::lower_bound(changes.begin(), changes.end(), record);
  if (it == changes.end() || *it != record) return std::nullopt;
  return static_cast<uint32_t>(it - changes.begin());
}

Planner::Planner(size_t n, const std::function<int64_t(size_t)>& id) {
  // The sites that come more than once, from a sorted copy of the ids.
  std::vector<int64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = id(i);
  std::sort(ids.begin(), ids.end());
  plan_.changes.reserve(n);  // grown once: a plan of many records is not held twice
  for (size_t i = 1; i < n; ++i) {
    if (ids[i] == ids[i - 1]) repeated_.try_emplace(ids[i]);
  }
}

bool Planner::NeedsOld(int64_t id) const {
  const auto it = repeated_.find(id);
  return it == repeated_.end() || !it->second.read;
}

bool Planner::Add(int64_t id, const std::optional<Fingerprint>& text, const std::optional<Fingerprint>& old) {
  const uint32_t record = next_++;
  if (!text) return false;
  const auto repeated = repeated_.find(id);
  Repeated* site = repeated == repeated_.end() ? nullptr : &repeated->second;
  const std::optional<Fingerprint>& before = site != nullptr && site->read ? site->before : old;
  const bool change = before != text;
  if (!change) {
    if (site != nullptr && site->last_change) plan_.repeats[record] = *site->last_change;
  } else {
    const auto index = static_cast<uint32_t>(plan_.changes.size());
    if (site != nullptr) {
      if (site->last_change) plan_.same_site[index] = *site->last_change;
      site->last_change = index;
    }
    plan_.changes.push_back(record);
  }
  if (site != nullptr) {
    site->read = true;
    site->before = text;
  }
  return change;
}

Error SearchOutcome::ResultOf(uint32_t change) const {
  const auto it = std::lower_bound(refused.begin(), refused.end(), change,
                                   [](const auto& r, uint32_t c) { return r.first < c; });
  if (it != refused.end() && it->first == change) return it->second;
  return others;
}

Error NotAppliedForStop() {
  static const Error kNotApplied = errors::New("shutting down: not applied");
  return kNotApplied;
}

namespace {

// The search of SearchRefusals, in rounds: each round commits the changes
// still alive; when nginx refuses, it finds the first refused one by
// bisection over prefixes and leaves it out.
class RefusalSearch {
 public:
  RefusalSearch(size_t n, const Oracle& oracle, const SearchOptions& options)
      : n_(n), oracle_(oracle), options_(options), alive_(n, true) {}

  SearchOutcome Run() {
    for (;;) {
      live_ = Living();
      if (live_.empty()) break;
      const Verdict all = oracle_(live_, Probe::kCommit);
      if (all.ends_batch) {
        FailWhole(all.err);
      } else if (all.err.ok()) {
        out_.committed = true;
      } else if (live_.size() > 1 && Stopping()) {
        Stop();
      } else if (Round(all)) {
        continue;
      }
      return Finish();
    }
    NoChangePassed();
    return Finish();
  }

 private:
  bool Stopping() const { return options_.stopping && options_.stopping(); }

  std::vector<uint32_t> Living() const {
    std::vector<uint32_t> live;
    live.reserve(n_ - out_.refused.size());
    for (size_t c = 0; c < n_; ++c) {
      if (alive_[c]) live.push_back(static_cast<uint32_t>(c));
    }
    return live;
  }

  void Refuse(uint32_t c, const Error& err) {
    alive_[c] = false;
    out_.refused.emplace_back(c, err);
  }

  // Every change not refused one by one gets err.
  void FailWhole(const Error& err) {
    out_.others = err;
    out_.whole = err;
  }

  // The search would run nginx again and again: nothing is applied.
  void Stop() { FailWhole(NotAppliedForStop()); }

  SearchOutcome Finish() {
    std::sort(out_.refused.begin(), out_.refused.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return std::move(out_);
  }

  // Whether the first `count` living changes pass the check `mode`.
  bool Passes(size_t count, Probe mode, Error* err) {
    const Verdict v = oracle_(std::span<const uint32_t>(live_.data(), count), mode);
    if (v.ends_batch) batch_err_ = v.err;
    *err = v.err;
    return v.err.ok();
  }

  // One round after nginx refused the living changes (`all`): leaves out
  // the first refused one. False when the search ends (out_ is then set).
  bool Round(const Verdict& all) {
    const Probe mode = all.by_master ? Probe::kReload : Probe::kTest;
    if (mode != check_) {
      check_ = mode;
      known_good_ = 0;
      base_checked_ = false;
      first_refused_before_ = false;
    }
    size_t good = std::min(known_good_, live_.size() - 1);
    size_t bad = live_.size();
    Error bad_err = all.err;
    while (bad - good > 1) {
      const size_t mid = good + (bad - good) / 2;
      Error mid_err;
      if (Passes(mid, mode, &mid_err)) {
        good = mid;
      } else {
        if (batch_err_) {
          FailWhole(batch_err_);
          return false;
        }
        bad = mid;
        bad_err = mid_err;
      }
    }
    if (bad == 1 && live_.size() > 1 && !base_checked_ && first_refused_before_) {
      // The first change refused twice in a row: nginx may refuse without
      // any change of the batch (a broken file elsewhere, no master), and
      // then every change gets that refusal.
      base_checked_ = true;
      Error base_err;
      if (!Passes(0, mode, &base_err)) {
        if (batch_err_) {
          FailWhole(batch_err_);
        } else {
          out_.others = base_err;
          if (options_.check_base) out_.whole = base_err;
        }
        return false;
      }
    }
    first_refused_before_ = bad == 1;
    Refuse(live_[bad - 1], bad_err);
    known_good_ = bad - 1;
    return true;
  }

  // No change passed (or there was none): nginx is asked without any when
  // the batch needs to know or to commit the base.
  void NoChangePassed() {
    const bool verify = options_.check_base && n_ > 0 && !base_checked_;
    if (!options_.commit_base && !verify) return;
    if (Stopping()) {
      // Whether nginx passes without the batch is not asked any more.
      out_.refused.clear();
      Stop();
      return;
    }
    const Probe probe = options_.commit_base || check_ != Probe::kTest ? Probe::kCommit : Probe::kTest;
    const Verdict base = oracle_({}, probe);
    if (base.err && !base.ends_batch) out_.refused.clear();  // every change gets the base's refusal
    if (base.err) {
      FailWhole(base.err);
    } else {
      out_.committed = probe == Probe::kCommit;
    }
  }

  const size_t n_;
  const Oracle& oracle_;
  const SearchOptions& options_;
  std::vector<bool> alive_;
  std::vector<uint32_t> live_;  // the changes alive this round
  SearchOutcome out_;
  Error batch_err_;  // a verdict of this round that ends the batch

  std::optional<Probe> check_;       // how the last refusal was searched
  size_t known_good_ = 0;            // living changes known to pass check_ together
  bool base_checked_ = false;        // nginx passed check_ without any change
  bool first_refused_before_ = false;  // the last round refused its first change
};

}  // namespace

SearchOutcome SearchRefusals(size_t n, const Oracle& oracle, const SearchOptions& options) {
  return RefusalSearch(n, oracle, options).Run();
}

}  // namespace siteagent::controller
