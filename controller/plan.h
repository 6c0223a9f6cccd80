// The pure parts of applying a batch of website records to the site
// directory: the plan (which records change which site file) and the search
// for the records nginx refuses. Neither touches a file or runs nginx: the
// site file store (controller/store.h) gives them the directory's state and
// an oracle that puts a set of changes on disk and asks nginx.
//
// Texts are compared by fingerprint (their length and SHA-256 digest), so
// that a plan of many sites holds no rendered or old text; a collision
// resistant digest, because the texts come from the network and a text
// taken as unchanged is never written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace siteagent::controller {

struct Fingerprint {
  size_t size = 0;
  std::array<unsigned char, 32> sha256{};
  bool operator==(const Fingerprint&) const = default;
};
Fingerprint FingerprintOf(std::string_view text);

// One record as the plan sees it: its site, and the fingerprint of its
// rendered text or why it cannot be rendered.
struct PlanRecord {
  int64_t id = 0;
  errors::Error err;
  Fingerprint text;
};

// The site files a batch changes. A change writes one record's text to its
// site's file; changes are in record order, and a site that comes again in
// the batch gets a change only when its text differs from the one before.
struct Plan {
  struct Change {
    size_t record;
    int64_t id;
  };
  struct Record {
    std::optional<size_t> change;   // the change this record makes
    // An unchanged record that repeats the text of an earlier change of the
    // batch (applied alone it would be tried again): it shares that
    // change's result.
    std::optional<size_t> repeats;
  };
  std::vector<Change> changes;
  std::vector<Record> records;  // one per record; neither set: unchanged or failed
};

// disk: the fingerprint of each site's regular file (a site missing there
// has no file, or one that is not a regular file).
Plan MakePlan(const std::vector<PlanRecord>& records, const std::map<int64_t, Fingerprint>& disk);

// What the oracle is asked, with the given changes (and the batch's
// removals) on disk: kCommit tests and reloads (the batch's outcome when it
// passes), kTest only tests, kReload tests and reloads to find what the
// master refuses.
enum class Probe { kCommit, kTest, kReload };
struct Verdict {
  errors::Error err;
  // nginx's master refused (else its test did): refusals are then searched
  // with confirmed reloads.
  bool by_master = false;
  // err says nothing of the changes (the files could not be put on disk,
  // or the refusal never came from nginx reading them: no master, a reload
  // not confirmed, nginx out of time): the batch fails as a whole with it.
  bool ends_batch = false;
};
// applied: indexes into the changes, ascending.
using Oracle = std::function<Verdict(const std::vector<size_t>& applied, Probe probe)>;

struct SearchOptions {
  // Nothing may count as left out unless nginx passes without it: when no
  // change passes, nginx is asked once without any (the full
  // synchronisation, whose answer says whether anything is applied).
  bool check_base = false;
  // The batch changes the disk even with no change applied (removals): when
  // no change passes, that state is committed.
  bool commit_base = false;
  // Once true, a refused batch is not searched.
  std::function<bool()> stopping;
};

struct SearchOutcome {
  std::vector<errors::Error> refused;  // per change; ok when applied
  // Set when nothing of the batch is applied and the disk goes back: a file
  // could not be written, nginx refused with no change at all (the base),
  // or the daemon stops (refused then holds NotAppliedForStop for the
  // changes it left out).
  errors::Error whole;
  bool committed = false;  // a commit passed: nginx runs the applied changes
};

// Commits the n changes; when nginx refuses, finds the refused ones as
// applying them one by one in order would: a change is refused when the
// changes kept before it pass and adding it fails (by bisection over
// prefixes of the changes not yet refused), the rest committed once. When
// the first change is refused twice in a row, nginx is asked without any
// change: when it refuses that too, every change left gets that refusal.
// Once the daemon stops, a refused batch of more than one change is not
// searched, nor nginx asked without the changes.
SearchOutcome SearchRefusals(size_t n, const Oracle& oracle, const SearchOptions& options);

// The result of a record that a refused batch left unapplied because the
// daemon stops.
errors::Error NotAppliedForStop();

}  // namespace siteagent::controller
