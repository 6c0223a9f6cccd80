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

Plan MakePlan(const std::vector<PlanRecord>& records, const std::map<int64_t, Fingerprint>& disk) {
  Plan plan;
  plan.records.resize(records.size());
  std::map<int64_t, size_t> last_change;  // site -> its latest change
  for (size_t i = 0; i < records.size(); ++i) {
    const PlanRecord& record = records[i];
    if (record.err) continue;
    const auto last = last_change.find(record.id);
    std::optional<Fingerprint> before;
    if (last != last_change.end()) {
      before = records[plan.changes[last->second].record].text;
    } else if (const auto on_disk = disk.find(record.id); on_disk != disk.end()) {
      before = on_disk->second;
    }
    if (before == record.text) {
      if (last != last_change.end()) plan.records[i].repeats = last->second;
      continue;
    }
    last_change[record.id] = plan.changes.size();
    plan.records[i].change = plan.changes.size();
    plan.changes.push_back({i, record.id});
  }
  return plan;
}

Error NotAppliedForStop() {
  static const Error kNotApplied = errors::New("shutting down: not applied");
  return kNotApplied;
}

SearchOutcome SearchRefusals(size_t n, const Oracle& oracle, const SearchOptions& options) {
  SearchOutcome out;
  out.refused.resize(n);
  std::vector<bool> alive(n, true);
  auto living = [&] {
    std::vector<size_t> live;
    for (size_t c = 0; c < n; ++c) {
      if (alive[c]) live.push_back(c);
    }
    return live;
  };
  auto refuse = [&](size_t c, const Error& err) {
    alive[c] = false;
    out.refused[c] = err;
  };
  // A verdict that says nothing of the changes (a write that failed, nginx
  // out of time) ends the batch: every change not yet refused gets it.
  auto fail_whole = [&](const Error& err) {
    for (size_t c : living()) refuse(c, err);
    out.whole = err;
    return out;
  };

  std::optional<Probe> check;     // how the last refusal was searched
  size_t known_good = 0;          // living changes known to pass `check` together
  bool base_checked = false;      // nginx passed `check` without any change
  bool first_refused_before = false;  // the last round refused its first change
  for (;;) {
    const std::vector<size_t> live = living();
    if (live.empty()) break;
    const Verdict all = oracle(live, Probe::kCommit);
    if (all.ends_batch) return fail_whole(all.err);
    if (all.err.ok()) {
      out.committed = true;
      return out;
    }
    if (live.size() > 1 && options.stopping && options.stopping()) {
      // The search would run nginx again and again: nothing is applied.
      for (size_t c : live) refuse(c, NotAppliedForStop());
      out.whole = NotAppliedForStop();
      return out;
    }
    const Probe mode = all.by_master ? Probe::kReload : Probe::kTest;
    if (mode != check) {
      check = mode;
      known_good = 0;
      base_checked = false;
      first_refused_before = false;
    }
    Error batch_err;
    auto passes = [&](size_t count, Error* err) {
      const Verdict v = oracle(std::vector<size_t>(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(count)),
                               mode);
      if (v.ends_batch) batch_err = v.err;
      *err = v.err;
      return v.err.ok();
    };
    size_t good = std::min(known_good, live.size() - 1);
    size_t bad = live.size();
    Error bad_err = all.err;
    while (bad - good > 1) {
      const size_t mid = good + (bad - good) / 2;
      Error mid_err;
      if (passes(mid, &mid_err)) {
        good = mid;
      } else {
        if (batch_err) return fail_whole(batch_err);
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
        if (batch_err) return fail_whole(batch_err);
        for (size_t c : live) refuse(c, base_err);
        if (options.check_base) out.whole = base_err;
        return out;
      }
    }
    first_refused_before = bad == 1;
    refuse(live[bad - 1], bad_err);
    known_good = bad - 1;
  }

  // No change passed (or there was none).
  const bool verify = options.check_base && n > 0 && !base_checked;
  if (!options.commit_base && !verify) return out;
  if (options.stopping && options.stopping()) {
    // Whether nginx passes without the batch is not asked any more.
    for (Error& err : out.refused) err = NotAppliedForStop();
    out.whole = NotAppliedForStop();
    return out;
  }
  const Probe probe = options.commit_base || check != Probe::kTest ? Probe::kCommit : Probe::kTest;
  const Verdict base = oracle({}, probe);
  if (base.ends_batch) return fail_whole(base.err);
  if (base.err) {
    out.whole = base.err;
    for (Error& err : out.refused) err = base.err;
  } else {
    out.committed = probe == Probe::kCommit;
  }
  return out;
}

}  // namespace siteagent::controller
