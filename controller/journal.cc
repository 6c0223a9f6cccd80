#include "controller/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "controller/site_files.h"

namespace siteagent::controller {
namespace {

using errors::Error;

constexpr std::string_view kHeader = "siteagentd journal 1";
constexpr mode_t kJournalMode = 0600;

// The name of the temporary journal that Directory::Replace writes:
// "<journal>.<16 hex digits>".
bool IsTemporaryJournal(std::string_view name) {
  return name.size() > kJournalName.size() + 1 && name.starts_with(kJournalName) &&
         name[kJournalName.size()] == '.';
}

// A name the journal may hold: a site file name of one line, no path.
bool IsFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/ \n\r\t") == std::string_view::npos;
}

// Puts the file `name` back as the batch found it.
Error RollBackFile(const utils::Directory& dir, const Journal::File& file, Recovery* out) {
  struct stat st {};
  bool exists = false;
  if (Error err = dir.Stat(file.name, &st, &exists)) return err;
  if (!file.existed) {
    // The batch made it: it goes. Only a regular file is the batch's.
    if (!exists || !S_ISREG(st.st_mode)) return {};
    if (Error err = dir.Remove(file.name)) return err;
    out->put_back.emplace_back(file.name);
    return {};
  }
  const std::string backup = BackupName(file.name);
  struct stat bst {};
  bool backed_up = false;
  if (Error err = dir.Stat(backup, &bst, &backed_up)) return err;
  // No backup: the file was not changed yet, or is back already.
  if (!backed_up) return {};
  if (!S_ISREG(bst.st_mode) || !utils::Trusted(bst)) {
    // Never renamed into place: a file another user can change.
    out->problems.push_back(fmt::format("{} is not a regular file of the daemon's own that only it can write; it is "
                                        "not put back over {}",
                                        dir.PathOf(backup), dir.PathOf(file.name)));
    return {};
  }
  if (exists && S_ISDIR(st.st_mode)) return errors::Errorf("{} is dir", dir.PathOf(file.name));
  if (exists && st.st_dev == bst.st_dev && st.st_ino == bst.st_ino) {
    // Both names link the unchanged file (a rename would leave both).
    return dir.Remove(backup);
  }
  if (Error err = dir.Rename(backup, file.name)) return err;
  out->put_back.emplace_back(file.name);
  return {};
}

// Removes the backups of a committed journal.
Error FinishFile(const utils::Directory& dir, const Journal::File& file) {
  if (!file.existed) return {};
  const std::string backup = BackupName(file.name);
  struct stat st {};
  bool exists = false;
  if (Error err = dir.Stat(backup, &st, &exists)) return err;
  if (!exists || S_ISDIR(st.st_mode)) return {};
  return dir.Remove(backup);
}

}  // namespace

namespace {

// The text of a journal, a piece at a time: the header, then the file lines
// a few hundred at a time, then the end line.
class JournalPieces {
 public:
  JournalPieces(bool committed, const JournalFiles& files) : committed_(committed), files_(files) {}

  // Appends the next piece to *out; false once the text is all given.
  bool Next(std::string* out) {
    if (done_) return false;
    auto it = std::back_inserter(*out);
    if (!started_) {
      fmt::format_to(it, "{}\n{}\n", kHeader, committed_ ? "committed" : "open");
      started_ = true;
    }
    for (const size_t end = std::min(files_.n, next_ + kPieceFiles); next_ < end; ++next_) {
      const Journal::File f = files_.file(next_);
      fmt::format_to(it, "file {} {}\n", f.name, f.existed ? 1 : 0);
    }
    if (next_ == files_.n) {
      fmt::format_to(it, "end {}\n", files_.n);
      done_ = true;
    }
    return true;
  }

 private:
  static constexpr size_t kPieceFiles = 512;
  const bool committed_;
  const JournalFiles& files_;
  bool started_ = false;
  bool done_ = false;
  size_t next_ = 0;
};

JournalFiles FilesOf(const Journal& journal) {
  return {journal.files.size(), [&journal](size_t i) { return journal.files[i]; }};
}

}  // namespace

std::string EncodeJournal(const Journal& journal) {
  const JournalFiles files = FilesOf(journal);
  JournalPieces pieces(journal.committed, files);
  std::string text;
  while (pieces.Next(&text)) {
  }
  return text;
}

bool DecodeJournal(std::string_view text, Journal* out) {
  *out = Journal();
  size_t pos = 0;
  // The next whole line (without its line feed), or false at the end.
  auto next_line = [&](std::string_view* line) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    *line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(&line) || line != kHeader) return false;
  if (!next_line(&line) || (line != "open" && line != "committed")) return false;
  const bool committed = line == "committed";
  while (next_line(&line)) {
    if (line.starts_with("end ")) {
      size_t count = 0;
      const std::string_view digits = line.substr(4);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
      const bool whole = ec == std::errc() && end == digits.data() + digits.size() &&
                         count == out->files.size() && pos == text.size();
      out->committed = whole && committed;
      return whole;
    }
    if (!line.starts_with("file ") || line.size() < 8 || line[line.size() - 2] != ' ') return false;
    const char flag = line.back();
    const std::string_view name = line.substr(5, line.size() - 7);
    if ((flag != '0' && flag != '1') || !IsFileName(name)) return false;
    out->files.push_back({name, flag == '1'});
  }
  return false;
}

Error WriteJournal(const utils::Directory& dir, const Journal& journal) {
  return WriteJournal(dir, journal.committed, FilesOf(journal));
}

Error WriteJournal(const utils::Directory& dir, bool committed, const JournalFiles& files) {
  JournalPieces pieces(committed, files);
  utils::FileReplacement file{std::string(kJournalName), "", kJournalMode};
  file.exact_mode = true;
  file.more = [&pieces](std::string* piece) { return pieces.Next(piece); };
  if (Error err = dir.Replace(file, "")) return err;
  // Replace syncs the directory without telling whether it worked.
  return dir.Sync();
}

Error RemoveJournal(const utils::Directory& dir) {
  if (Error err = dir.Remove(kJournalName)) return err;
  return dir.Sync();
}

Error Recover(const utils::Directory& dir, bool orphans, Recovery* out) {
  *out = Recovery();
  std::vector<std::string> names;
  if (Error err = dir.Names(&names)) return err;
  bool has_journal = false;
  std::vector<std::string> temps;
  for (const std::string& name : names) {
    if (name == kJournalName) has_journal = true;
    if (IsTemporaryJournal(name)) temps.push_back(name);
  }
  out->found = has_journal || !temps.empty();

  Journal journal;
  std::set<std::string> named;  // the files whose backups the journal accounts for
  if (has_journal) {
    std::string text;
    bool regular = false;
    Error read_err = dir.ReadRegular(kJournalName, &text, &regular);
    const bool whole = read_err.ok() && regular && DecodeJournal(text, &journal);
    if (!whole) {
      out->problems.push_back(
          read_err ? fmt::format("The journal of an interrupted change cannot be read ({}); every backup is put back",
                                 read_err)
                   : fmt::format("The journal {} of an interrupted change is torn; every backup is put back",
                                 dir.PathOf(kJournalName)));
      // Where the backups allow it: each one goes back over its file.
      for (const Journal::File& file : journal.files) named.emplace(file.name);
      for (const std::string& name : names) {
        if (!name.starts_with(kBackupPrefix)) continue;
        const std::string_view site = std::string_view(name).substr(kBackupPrefix.size());
        if (site.starts_with(kSitePrefix) && !named.contains(std::string(site))) journal.files.push_back({site, true});
      }
      journal.committed = false;
    }
    for (const Journal::File& file : journal.files) named.emplace(file.name);
    out->committed = journal.committed;
    for (const Journal::File& file : journal.files) {
      if (Error err = journal.committed ? FinishFile(dir, file) : RollBackFile(dir, file, out)) return err;
    }
    if (Error err = dir.Sync()) return err;
  }
  for (const std::string& temp : temps) {
    out->problems.push_back(fmt::format("Removed the temporary journal {} of an interrupted change", dir.PathOf(temp)));
    if (Error err = dir.Remove(temp)) return err;
  }
  if (has_journal) {
    if (Error err = RemoveJournal(dir)) return err;
  } else if (!temps.empty()) {
    if (Error err = dir.Sync()) return err;
  }

  if (orphans) {
    for (const std::string& name : names) {
      if (!name.starts_with(kBackupPrefix) || named.contains(name.substr(kBackupPrefix.size()))) continue;
      struct stat st {};
      bool exists = false;
      if (dir.Stat(name, &st, &exists).ok() && exists) out->orphan_backups.push_back(dir.PathOf(name));
    }
  }
  return {};
}

}  // namespace siteagent::controller
