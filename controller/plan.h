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
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace siteagent::controller {

struct Fingerprint {
  size_t size = 0;
  std::array<unsigned char, 32> sha256{};
  bool operator==(const Fingerprint&) const = default;
};
Fingerprint FingerprintOf(std::string_view text);

// The site files a batch changes. A change writes one record's text to its
// site's file; changes are in record order, and a site that comes again in
// the batch gets a change only when its text differs from the one before.
// Four bytes a change (a plan of many records holds no text, fingerprint or
// site per record).
struct Plan {
  std::vector<uint32_t> changes;  // the record each change writes, ascending
  // Unchanged records that repeat the text of an earlier change of the
  // batch (applied alone they would be tried again): they share that
  // change's result. Record -> change.
  std::map<uint32_t, uint32_t> repeats;
  // Changes of a site that an earlier change of the batch changed too:
  // change -> that earlier change (they write one file).
  std::map<uint32_t, uint32_t> same_site;

  // The change record `record` makes, if any.
  std::optional<uint32_t> ChangeOf(uint32_t record) const;
};

// Builds a plan one record at a time, in record order. The text a site had
// before a record is its file's, or the text of the site's latest change
// in the batch; only sites that come more than once keep a fingerprint.
class Planner {
 public:
  // The records' sites, in order (n records, id(i) the site of record i).
  Planner(size_t n, const std::function<int64_t(size_t)>& id);

  // Whether the next record of site `id` needs its site file's text (the
  // site has had no record that did not fail).
  bool NeedsOld(int64_t id) const;
  // The next record: its site and its text's fingerprint (std::nullopt: the
  // record failed and changes nothing); `old`, when NeedsOld said so, the
  // text of the site's file (std::nullopt: there is none). True when the
  // record is a change.
  bool Add(int64_t id, const std::optional<Fingerprint>& text, const std::optional<Fingerprint>& old);

  Plan Take() && { return std::move(plan_); }

 private:
  struct Repeated {
    bool read = false;  // `before` holds the file's text or the latest change's
    std::optional<Fingerprint> before;
    std::optional<uint32_t> last_change;
  };
  uint32_t next_ = 0;  // the next record
  std::map<int64_t, Repeated> repeated_;  // the sites with more than one record
  Plan plan_;
};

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
using Oracle = std::function<Verdict(std::span<const uint32_t> applied, Probe probe)>;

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
  // The changes refused one by one, ascending, each with its refusal.
  std::vector<std::pair<uint32_t, errors::Error>> refused;
  // The result of every other change: ok when it is applied.
  errors::Error others;
  // Set when nothing of the batch is applied and the disk goes back: a file
  // could not be written, nginx refused with no change at all (the base),
  // or the daemon stops (`others` is then NotAppliedForStop).
  errors::Error whole;
  bool committed = false;  // a commit passed: nginx runs the applied changes

  errors::Error ResultOf(uint32_t change) const;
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
