// Files of one directory, reached through a descriptor of that directory so
// that no symbolic link is ever followed: the site file store and the page
// jobs write as root into directories that nginx reads.
//
// A Directory is opened with O_DIRECTORY|O_NOFOLLOW (a symbolic link as the
// last element of its path is refused) and every file is then opened,
// renamed, removed and queried relative to it (openat, renameat, unlinkat,
// fstatat with AT_SYMLINK_NOFOLLOW). Files are read only when they are
// regular files, opened with O_NOFOLLOW|O_NONBLOCK and checked with fstat
// before reading, so a FIFO or device where a file should be never blocks a
// read. The directory may be removed and made again behind the daemon's
// back: callers open one per operation, or check before each that its path
// still names the directory they hold.
//
// Replacing a file never writes through what is there: the new content goes
// into a temporary file "<tmp_prefix><name>.<16 hex digits>" in the same
// directory, which is then renamed over the name (a rename replaces a link
// itself, never its target). A trusted regular file that is replaced gives
// the new file its owner and mode; a symbolic link, FIFO, socket or device
// there is displaced by a fresh file of the caller's mode owned by the
// process, and a regular file that is not trusted (Trusted below) by a
// fresh file owned by the process with the old mode less group and other
// write; either is reported to the caller (Displaced), which logs it. A
// directory there is an error ("<path> is dir").
//
// What a crash leaves behind: readers see a file's old content or its new
// one, never a mix, and never a missing file that existed. An interrupted
// replacement may leave its temporary file (RemoveTemporaryFiles removes
// them at the next start); an interrupted ReplaceAll leaves each file old or
// new.
//
// Errors name the full path: "open <path>: <reason>", "stat <path>: ...",
// "read", "write", "sync", "rename", "link", "remove", "readdirent". A Directory is
// not thread-safe (move it, don't share it); different Directory objects may
// be used concurrently.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "utils/fd.h"

namespace siteagent::utils {

// A file that a replacement put aside: a non-regular file, and what it was
// ("symbolic link", "FIFO", "socket", "device", "special file"), or a
// regular file that was not trusted (kind "untrusted file"), with its owner
// and mode.
struct Displaced {
  std::string path;
  std::string_view kind;
  uid_t uid = 0;
  mode_t mode = 0;
};
inline constexpr std::string_view kUntrustedFile = "untrusted file";

// Whether a regular file the daemon writes and nginx reads may stay as it
// is: owned by the user the process runs as (root in the daemon) and not
// writable by group or others. Anyone else who can change it could make
// nginx, running as root, read what they like.
bool Trusted(const struct stat& st);

// What a file that is not regular is, as a Displaced kind.
std::string_view FileKind(mode_t mode);

// The log text for a displaced file: "Replaced the symbolic link <path>
// with a new regular file; it was not followed", or for an untrusted file
// "Replaced <path>, owned by uid 65534 with mode 0664, with a new file owned
// by uid 0 that only its owner can write".
std::string DisplacedText(const Displaced& displaced);

// A call of a Directory that changes the disk or makes a change durable.
enum class DiskOp { kWrite, kSync, kRename, kLink, kRemove };

// A test seam: `hook` runs before every such call (the creation and write
// of a temporary file, an fsync or syncfs, a rename, link or removal) with
// the name it is about (the directory's own syncs give "."). A test that
// kills the process at each of them sees every state a crash can leave.
// nullptr (the default, and always in the daemon) turns it off. Set it
// before other threads use a Directory.
using DiskOpHook = void (*)(DiskOp op, std::string_view name);
void SetDiskOpHook(DiskOpHook hook);

// One file of Directory::ReplaceAll.
struct FileReplacement {
  std::string name;         // a name in the directory
  std::string_view data;
  mode_t new_mode = 0644;   // a new file's mode, less the file-creation mask
  // When set, the file gets exactly new_mode even when it replaces a
  // regular file (whose owner it still takes).
  bool exact_mode = false;
  // When set, the text goes on after `data` with each piece it gives
  // (written as it comes, so a long text is never held whole) until it
  // returns false.
  std::function<bool(std::string* piece)> more = nullptr;
};

class Directory {
 public:
  Directory() = default;

  // Opens path (trailing slashes ignored). A symbolic link there is refused
  // with "<path> is a symbolic link; it is not followed".
  [[nodiscard]] static errors::Error Open(const std::string& path, Directory* out);
  // Opens the directory `name` in this one, as Open does.
  [[nodiscard]] errors::Error OpenChild(std::string_view name, Directory* out) const;

  const std::string& path() const { return path_; }
  bool is_open() const { return fd_.valid(); }
  std::string PathOf(std::string_view name) const;

  // fstatat of name without following a link; *exists false (no error)
  // when there is nothing of that name.
  [[nodiscard]] errors::Error Stat(std::string_view name, struct stat* st, bool* exists) const;

  // Reads name when it is a regular file (*st, when given, gets the status
  // of the file read, from its descriptor). *exists is false with no error
  // when the name is missing or is a link or special file (none of which is
  // opened); a directory is "<path> is dir".
  [[nodiscard]] errors::Error ReadRegular(std::string_view name, std::string* content, bool* exists,
                                          struct stat* st = nullptr) const;

  // Replaces one file (see the top of this file), made durable with an
  // fsync of the file and then of the directory. *displaced (when given)
  // gets what the new file put aside.
  [[nodiscard]] errors::Error Replace(const FileReplacement& file, std::string_view tmp_prefix,
                                      std::vector<Displaced>* displaced = nullptr) const;

  // Replaces several files, made durable together: every temporary file is
  // written first, then one syncfs makes them durable, then each is renamed
  // over its name, then the directory is fsynced once. On an error the
  // files renamed so far keep their new content, the others their old;
  // *replaced (when given) counts the renamed ones, in order, and
  // *displaced gets what the renamed ones put aside.
  [[nodiscard]] errors::Error ReplaceAll(const std::vector<FileReplacement>& files, std::string_view tmp_prefix,
                                         size_t* replaced = nullptr,
                                         std::vector<Displaced>* displaced = nullptr) const;

  // Gives the file `from` the second name `to` (a hard link; a link at
  // `from` is linked itself, never its target). `to` must not exist
  // ("link <path of from>: ..." on failure).
  [[nodiscard]] errors::Error Link(std::string_view from, std::string_view to) const;

  // Renames `from` to `to` in this directory, replacing what `to` names (a
  // link itself, never its target) ("rename <path of from>: ...").
  [[nodiscard]] errors::Error Rename(std::string_view from, std::string_view to) const;

  // Removes name (a link itself, never its target) or an empty directory
  // ("remove <path>: ..." on failure).
  [[nodiscard]] errors::Error Remove(std::string_view name) const;

  // Makes the directory's entries durable (fsync of the directory):
  // "sync <path>: ..." on failure.
  [[nodiscard]] errors::Error Sync() const;

  // The names in the directory without "." and "..", in lexical order.
  [[nodiscard]] errors::Error Names(std::vector<std::string>* names) const;

  // Removes the regular files whose names start with one of `prefixes`:
  // the temporary files of interrupted replacements. *removed gets the
  // paths removed, *failures the errors of removals that failed.
  void RemoveTemporaryFiles(std::initializer_list<std::string_view> prefixes, std::vector<std::string>* removed,
                            std::vector<errors::Error>* failures) const;

 private:
  // Writes a temporary file for `file`; its name in *tmp, what it displaces
  // (an empty kind when nothing) in *displaced.
  errors::Error WriteTemp(const FileReplacement& file, std::string_view tmp_prefix, bool sync, std::string* tmp,
                          Displaced* displaced) const;

  std::string path_;
  UniqueFd fd_;
};

// The start-up rule for a directory the daemon writes into as root, checked
// like sshd's StrictModes: dir and every directory above it must be owned
// by root and not writable by group or others, so that only root can put a
// file or link there. A symbolic link on the way is followed only when every
// directory on the path to it passed; its target is then checked the same
// way. dir itself must not be a symbolic link (the writer does not follow
// it). The walk ends without error at the first missing element (the daemon
// makes it). Directories above `trusted` are not checked (the daemon passes
// "/"; tests pass their own tree). `owner` is root in the daemon; tests
// that do not run as root pass their own uid.
//
// Errors, each naming the directory and the fix:
//   "<dir> is owned by uid <n>, not root: chown root <dir>"
//   "<dir> is writable by group or others (mode 0777): chmod go-w <dir>"
//   "<dir> is a symbolic link, which the daemon does not follow: make it a directory"
//   "stat <dir>: <reason>", "readlink <link>: <reason>",
//   "<path>: too many symbolic links"
// (with another owner: "..., not uid <owner>: chown <owner> <dir>").
[[nodiscard]] errors::Error CheckRootOnlyPath(const std::string& dir, const std::string& trusted = "/",
                                              uid_t owner = 0);

// The same rule for the directories leading to a file that the daemon reads
// as root and trusts (the management channel's TLS files): every directory
// above `file` and, when `file` or a directory on the way is a symbolic
// link, every directory leading to its target. Unlike CheckRootOnlyPath,
// `file` may be a link; the file itself is not checked, and the walk ends
// without error where the path is missing (reading it then fails). A
// relative path is taken from the working directory. Same errors.
[[nodiscard]] errors::Error CheckRootOnlyDirsOf(const std::string& file, const std::string& trusted = "/",
                                                uid_t owner = 0);

}  // namespace siteagent::utils
