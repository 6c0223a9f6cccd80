// The journal of a batch of site file changes: what a crash in the middle
// of a batch needs to put the site directory back as it was.
//
// A batch names in its journal every site file it will touch and whether a
// regular file was there (its previous content is then kept under the
// backup name BAK_<name> from before the file first changes until the batch
// ends). The journal is made durable before the first file changes. Once
// nginx runs the batch, the journal is marked committed (the commit point),
// then the backups and the journal are removed; a batch that was put back
// removes its journal without the mark. Whatever a crash leaves is settled
// by Recover at the next start, before anything else touches the directory:
// a journal not committed is rolled back, a committed one finished.
//
// File: <site dir>/.siteagent-journal, replaced atomically through a
// temporary ".siteagent-journal.<16 hex digits>" that is fsynced and renamed
// over it, then the directory is fsynced. nginx's include glob never
// matches a dot-file, and neither the start-up removal of temporary site
// files (".tmp.IF_backend_*") nor a full synchronisation's removal of stale
// site files (IF_backend_*) touches it. Its text, one item per line:
//
//   siteagentd journal 1
//   open                 (or: committed)
//   file IF_backend_7 1  (a file the batch touches; 1: a regular file was
//   file IF_backend_9 0   there and BAK_IF_backend_7 keeps it while it is
//                         changed; 0: none, the rollback removes it)
//   end 2                (the number of files: a shorter text is torn)
//
// Not thread-safe: the site file store's thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "utils/directory.h"

namespace siteagent::controller {

inline constexpr std::string_view kJournalName = ".siteagent-journal";

struct Journal {
  struct File {
    std::string_view name;  // "IF_backend_7"
    bool existed = false;   // a regular file was there; BAK_<name> keeps it
    bool operator==(const File&) const = default;
  };
  bool committed = false;
  std::vector<File> files;
  bool operator==(const Journal&) const = default;
};

// The files of a journal: n of them, file(i) giving the i-th (its name
// stays valid until the next call).
struct JournalFiles {
  size_t n = 0;
  std::function<Journal::File(size_t)> file;
};

std::string EncodeJournal(const Journal& journal);
// False when `text` is not a whole journal (torn or not a journal): *out
// then holds the files of the lines that parsed (views into `text`), and
// counts as not committed.
bool DecodeJournal(std::string_view text, Journal* out);

// Writes a journal's text and makes it durable (the file, then the
// directory).
[[nodiscard]] errors::Error WriteJournal(const utils::Directory& dir, const Journal& journal);
// The same, written a piece at a time: a batch of many sites holds neither
// a list nor a text of their names.
[[nodiscard]] errors::Error WriteJournal(const utils::Directory& dir, bool committed, const JournalFiles& files);
// Removes the journal and makes that durable.
[[nodiscard]] errors::Error RemoveJournal(const utils::Directory& dir);

// What Recover found and did.
struct Recovery {
  bool found = false;        // a journal or a temporary journal was there
  bool committed = false;    // the journal was committed: it was finished
  // The site files whose content it changed (restored, or removed because
  // the batch had made them), in the journal's order.
  std::vector<std::string> put_back;
  // What a person must hear of at ERROR: a torn or unreadable journal, a
  // leftover temporary journal, a backup that is not a regular file.
  std::vector<std::string> problems;
  // Backups that no journal names (with `orphans`): left alone, as they may
  // be the only copy of a site.
  std::vector<std::string> orphan_backups;
};

// Settles the journal of the site directory `dir`, if any: one that is
// not committed is rolled back (each backup renamed over its file, or
// removed when it is that very file; files that were not there removed),
// one that is committed finished (its backups removed); then the journal is
// removed and the directory fsynced. A journal that cannot be read whole is
// rolled back with what parsed, and every backup in the directory is put
// back over its file. A temporary journal without a journal is removed
// (nothing changes before the journal is in place). With `orphans`, the
// backups that remain and that no journal named are listed. On an error
// the journal stays, so that a later Recover tries again.
[[nodiscard]] errors::Error Recover(const utils::Directory& dir, bool orphans, Recovery* out);

}  // namespace siteagent::controller
