/*
 * Gives a directory opened once without following a link, and does the daemon's file work relative
 * to that descriptor, so later renames or links along the directory's path do not change which
 * directory is used. Files are replaced through a temporary file in the same directory: WriteTemp
 * creates and fills it, and Replace or ReplaceAll sync it and rename it over the name. A replaced
 * entry that was a non-regular file, or a regular file failing Trusted, comes back as a Displaced
 * record for DisplacedText. A process-wide hook, when set, is called before each write, sync,
 * rename, link and remove. CheckRootOnlyPath and CheckRootOnlyDirsOf walk a path from "/" and
 * check each directory's owner and write bits.
 */
#include "utils/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "utils/file.h"

namespace siteagent::utils {
namespace {

using errors::Error;
using errors::FromErrno;

// Keeps a lone "/" as it is: "///" gives "/", "/a//" gives "/a".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Retries only on EINTR and always adds O_CLOEXEC; a failure returns -1 with errno left for the
// caller.
int OpenAtRetry(int dir_fd, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error OpenDirAt(int at, const std::string& name, const std::string& path, UniqueFd* fd) {
  // O_NOFOLLOW makes a symbolic link fail to open instead of being followed.
  fd->reset(OpenAtRetry(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (fd->valid()) return {};
  // errno is saved here because fstatat below may overwrite it.
  const int e = errno;
  struct stat st {};
  // A link opened with O_NOFOLLOW fails with ELOOP, or ENOTDIR because of O_DIRECTORY; lstat-style
  // fstatat tells the link apart from a real ELOOP or ENOTDIR so the message says so.
  if ((e == ELOOP || e == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return errors::Errorf("{} is a symbolic link; it is not followed", path);
  }
  return FromErrno("open", path, e);
}

// Relaxed ordering: the hook pointer is read on its own, and nothing else is published with it.
std::atomic<DiskOpHook> disk_op_hook{nullptr};

void BeforeDiskOp(DiskOp op, std::string_view name) {
  if (DiskOpHook hook = disk_op_hook.load(std::memory_order_relaxed)) hook(op, name);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void SetDiskOpHook(DiskOpHook hook) { disk_op_hook.store(hook, std::memory_order_relaxed); }

// Callers pass only modes that are neither regular files nor directories; any other mode falls to
// "special file".
std::string_view FileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "special file";
}

// Mode 0644 owned by the effective uid passes; 0664 or 0646, or any other owner, fails.
bool Trusted(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

std::string DisplacedText(const Displaced& displaced) {
  // The mode is printed as four octal digits, e.g. 0666 as "0666"; the new owner is the process's
  // effective uid.
  if (displaced.kind == kUntrustedFile) {
    return fmt::format("Replaced {}, owned by uid {} with mode {:04o}, with a new file owned by uid {} that only its "
                       "owner can write",
                       displaced.path, displaced.uid, displaced.mode & 07777, ::geteuid());
  }
  return fmt::format("Replaced the {} {} with a new regular file; it was not followed", displaced.kind,
                     displaced.path);
}

Error Directory::Open(const std::string& path, Directory* out) {
  out->path_ = StripTrailingSlashes(path);
  // A relative path is opened from the working directory; the stored path only names the directory
  // in messages.
  return OpenDirAt(AT_FDCWD, out->path_, out->path_, &out->fd_);
}

Error Directory::OpenChild(std::string_view name, Directory* out) const {
  out->path_ = PathOf(name);
  // Opened through fd_, so the child is looked up in this open directory even if path_ no longer
  // leads to it.
  return OpenDirAt(fd_.get(), std::string(name), out->path_, &out->fd_);
}

std::string Directory::PathOf(std::string_view name) const { return Join(path_, name); }

Error Directory::Stat(std::string_view name, struct stat* st, bool* exists) const {
  *exists = false;
  // AT_SYMLINK_NOFOLLOW: a link is described itself. A missing name is not an error; it only
  // leaves *exists false.
  if (::fstatat(fd_.get(), std::string(name).c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return FromErrno("stat", PathOf(name), errno);
  }
  *exists = true;
  return {};
}

Error Directory::ReadRegular(std::string_view name, std::string* content, bool* exists, struct stat* out) const {
  content->clear();
  *exists = false;
  struct stat st {};
  bool found = false;
  if (Error err = Stat(name, &st, &found)) return err;
  // Missing, or below any other non-regular entry, the result is empty content, *exists false and
  // no error; only a directory is an error.
  if (!found) return {};
  if (S_ISDIR(st.st_mode)) return errors::Errorf("{} is dir", PathOf(name));
  if (!S_ISREG(st.st_mode)) return {};
  // The name may have changed since the query: the open neither follows a
  // link nor waits for a FIFO's writer, and fstat decides.
  UniqueFd fd(OpenAtRetry(fd_.get(), std::string(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // ENOENT (removed since the stat), ELOOP (now a link) and ENXIO (e.g. a socket) count as
    // absent, like the first check.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return {};
    return FromErrno("open", PathOf(name), errno);
  }
  if (::fstat(fd.get(), &st) != 0) return FromErrno("stat", PathOf(name), errno);
  if (S_ISDIR(st.st_mode)) return errors::Errorf("{} is dir", PathOf(name));
  if (!S_ISREG(st.st_mode)) return {};
  if (Error err = ReadFull(fd.get(), PathOf(name), content)) return err;
  *exists = true;
  // out receives the stat of the opened descriptor, i.e. of the content actually read.
  if (out != nullptr) *out = st;
  return {};
}

Error Directory::WriteTemp(const FileReplacement& file, std::string_view tmp_prefix, bool sync, std::string* tmp,
                           Displaced* displaced) const {
  *displaced = {};
  // A replaced regular file gives its owner and mode; anything else gets a
  // new file of new_mode less the file-creation mask, which open(2)
  // applies. The mask is never read or changed here: other threads create
  // files at the same time.
  struct stat old {};
  // Outcomes: missing gives new_mode; directory is an error; another non-regular kind is recorded
  // by FileKind; an untrusted regular file is recorded with its owner and mode.
  bool exists = false;
  if (Error err = Stat(file.name, &old, &exists)) return err;
  const bool regular = exists && S_ISREG(old.st_mode);
  if (exists && S_ISDIR(old.st_mode)) return errors::Errorf("{} is dir", PathOf(file.name));
  if (exists && !regular) displaced->kind = FileKind(old.st_mode);
  if (regular && !Trusted(old)) {
    *displaced = {PathOf(file.name), kUntrustedFile, old.st_uid, old.st_mode};
  }
  // Only a trusted file hands on its owner and mode.
  const bool replacing_regular = regular && displaced->kind.empty();
  // An untrusted file keeps its mode less group and other write, e.g. 0666 becomes 0644.
  const mode_t fresh_mode = regular ? (old.st_mode & 07777 & ~mode_t{S_IWGRP | S_IWOTH}) : file.new_mode;

  // Names are prefix, name, a dot and 16 hex digits; O_EXCL makes a name already present fail with
  // EEXIST, and after 16 such clashes the call gives up.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    *tmp = fmt::format("{}{}.{:016x}", tmp_prefix, file.name, rng());
    BeforeDiskOp(DiskOp::kWrite, *tmp);
    // A replaced regular file's temp starts at 0600 and gets its mode by fchmod after writing; a
    // new file starts at new_mode, which the process's file-creation mask reduces.
    fd.reset(OpenAtRetry(fd_.get(), *tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                         regular ? 0600 : file.new_mode));
    if (!fd.valid() && errno != EEXIST) return FromErrno("open", PathOf(*tmp), errno);
  }
  if (!fd.valid()) return FromErrno("open", PathOf(*tmp), EEXIST);

  // Any failure after creation removes the temporary file, so only a fully written temp survives.
  auto fail = [&](Error err) {
    ::unlinkat(fd_.get(), tmp->c_str(), 0);
    return err;
  };
  if (Error err = WriteFull(fd.get(), file.data, PathOf(*tmp))) return fail(err);
  // file.more is called until it returns false, each piece written after data; piece is cleared
  // between calls.
  for (std::string piece; file.more && file.more(&piece); piece.clear()) {
    if (Error err = WriteFull(fd.get(), piece, PathOf(*tmp))) return fail(err);
  }
  if (replacing_regular) {
    // EPERM is tolerated: a process that cannot give files away keeps the temp under its own uid.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      return fail(FromErrno("chown", PathOf(*tmp), errno));
    }
  }
  // fchmod comes after fchown because a chown can clear set-user-ID and set-group-ID bits. Without
  // exact_mode, a missing or non-regular old entry keeps the masked new_mode and gets no fchmod.
  if (regular || file.exact_mode) {
    const mode_t mode = file.exact_mode ? file.new_mode : replacing_regular ? old.st_mode & 07777 : fresh_mode;
    if (::fchmod(fd.get(), mode) != 0) return fail(FromErrno("chmod", PathOf(*tmp), errno));
  }
  if (sync) BeforeDiskOp(DiskOp::kSync, *tmp);
  if (sync && ::fsync(fd.get()) != 0) return fail(FromErrno("sync", PathOf(*tmp), errno));
  // An EINTR from close is not treated as failure; the descriptor is released either way.
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(FromErrno("close", PathOf(*tmp), errno));
  return {};
}

Error Directory::Replace(const FileReplacement& file, std::string_view tmp_prefix,
                         std::vector<Displaced>* displaced) const {
  std::string tmp;
  Displaced put_aside;
  // The temp is synced before the rename so the name never points at content not yet on disk.
  if (Error err = WriteTemp(file, tmp_prefix, /*sync=*/true, &tmp, &put_aside)) return err;
  BeforeDiskOp(DiskOp::kRename, file.name);
  if (::renameat(fd_.get(), tmp.c_str(), fd_.get(), file.name.c_str()) != 0) {
    // errno is kept before unlinkat, which may change it.
    const int e = errno;
    ::unlinkat(fd_.get(), tmp.c_str(), 0);
    return FromErrno("rename", PathOf(tmp), e);
  }
  if (!put_aside.kind.empty() && displaced != nullptr) {
    // WriteTemp fills the path only for an untrusted file; every record here gets the final name's
    // path.
    put_aside.path = PathOf(file.name);
    displaced->push_back(put_aside);
  }
  BeforeDiskOp(DiskOp::kSync, ".");
  ::fsync(fd_.get());  // best effort: the rename is already visible
  return {};
}

Error Directory::ReplaceAll(const std::vector<FileReplacement>& files, std::string_view tmp_prefix,
                            size_t* replaced, std::vector<Displaced>* displaced) const {
  // *replaced counts the renames that succeeded, so a caller knows how many names already hold new
  // content after a failure.
  if (replaced != nullptr) *replaced = 0;
  if (files.empty()) return {};
  std::vector<std::string> temps;
  std::vector<Displaced> kinds;
  temps.reserve(files.size());
  size_t renamed = 0;
  auto fail = [&](Error err) {
    // Temps from index `renamed` on still carry their temporary names; the earlier ones already
    // are the final files. With three files and a failing second rename, *replaced is 1 and temps
    // 1 and 2 are removed.
    for (size_t i = renamed; i < temps.size(); ++i) ::unlinkat(fd_.get(), temps[i].c_str(), 0);
    return err;
  };

  for (const FileReplacement& file : files) {
    std::string tmp;
    Displaced kind;
    // A failing WriteTemp removes its own temp; fail removes the ones written before it.
    if (Error err = WriteTemp(file, tmp_prefix, /*sync=*/false, &tmp, &kind)) return fail(err);
    temps.push_back(std::move(tmp));
    kinds.push_back(kind);
  }
  // One flush of the filesystem instead of one fsync per file.
  BeforeDiskOp(DiskOp::kSync, ".");
  // syncfs flushes the whole filesystem holding the directory, making every temp durable before
  // the first rename.
  if (::syncfs(fd_.get()) != 0) return fail(FromErrno("sync", path_, errno));

  // Renames follow the order of files; a failure stops there and leaves earlier renames in place.
  for (; renamed < files.size(); ++renamed) {
    BeforeDiskOp(DiskOp::kRename, files[renamed].name);
    if (::renameat(fd_.get(), temps[renamed].c_str(), fd_.get(), files[renamed].name.c_str()) != 0) {
      return fail(FromErrno("rename", PathOf(temps[renamed]), errno));
    }
    if (replaced != nullptr) *replaced = renamed + 1;
    if (!kinds[renamed].kind.empty() && displaced != nullptr) {
      kinds[renamed].path = PathOf(files[renamed].name);
      displaced->push_back(kinds[renamed]);
    }
  }
  BeforeDiskOp(DiskOp::kSync, ".");
  ::fsync(fd_.get());  // best effort: the renames are already visible
  return {};
}

Error Directory::Link(std::string_view from, std::string_view to) const {
  const std::string f(from), t(to);
  // No AT_SYMLINK_FOLLOW: a symbolic link is linked itself.
  BeforeDiskOp(DiskOp::kLink, to);
  // Fails with EEXIST when `to` already exists; nothing is replaced.
  if (::linkat(fd_.get(), f.c_str(), fd_.get(), t.c_str(), 0) != 0) return FromErrno("link", PathOf(from), errno);
  return {};
}

Error Directory::Rename(std::string_view from, std::string_view to) const {
  const std::string f(from), t(to);
  BeforeDiskOp(DiskOp::kRename, to);
  // renameat replaces an existing `to`.
  if (::renameat(fd_.get(), f.c_str(), fd_.get(), t.c_str()) != 0) return FromErrno("rename", PathOf(from), errno);
  return {};
}

Error Directory::Remove(std::string_view name) const {
  const std::string n(name);
  BeforeDiskOp(DiskOp::kRemove, name);
  if (::unlinkat(fd_.get(), n.c_str(), 0) == 0) return {};
  const int unlink_err = errno;
  // Linux reports unlinking a directory as EISDIR, other systems as EPERM, so both try removing it
  // as a directory.
  if (unlink_err == EISDIR || unlink_err == EPERM) {
    if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) == 0) return {};
    // ENOTDIR means it was no directory, so the first error is the one reported; a non-empty
    // directory gives its own error.
    if (errno != ENOTDIR) return FromErrno("remove", PathOf(name), errno);
  }
  return FromErrno("remove", PathOf(name), unlink_err);
}

Error Directory::Sync() const {
  BeforeDiskOp(DiskOp::kSync, ".");
  if (::fsync(fd_.get()) != 0) return FromErrno("sync", path_, errno);
  return {};
}

Error Directory::Names(std::vector<std::string>* names) const {
  names->clear();
  // fdopendir takes over the descriptor it is given: it gets its own.
  UniqueFd own(OpenAtRetry(fd_.get(), ".", O_RDONLY | O_DIRECTORY));
  if (!own.valid()) return FromErrno("open", path_, errno);
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(own.get()));
  if (!d) return FromErrno("open", path_, errno);
  // Released only after fdopendir succeeded; from here closedir closes it.
  own.release();
  for (;;) {
    // readdir returns nullptr both at the end and on error; only the reset errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return FromErrno("readdirent", path_, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names->emplace_back(name);
  }
  // Sorted so callers see names in a fixed order regardless of the directory's own order.
  std::sort(names->begin(), names->end());
  return {};
}

void Directory::RemoveTemporaryFiles(std::initializer_list<std::string_view> prefixes,
                                     std::vector<std::string>* removed, std::vector<Error>* failures) const {
  std::vector<std::string> names;
  // When the directory cannot be listed nothing is removed and no failure is reported.
  if (Names(&names)) return;
  for (const auto& name : names) {
    bool match = false;
    for (std::string_view prefix : prefixes) match = match || std::string_view(name).starts_with(prefix);
    if (!match) continue;
    struct stat st {};
    bool exists = false;
    // Entries that cannot be stat'ed, vanished, or are not regular files are left alone, even with
    // a matching prefix.
    if (Stat(name, &st, &exists) || !exists || !S_ISREG(st.st_mode)) continue;
    if (Error err = Remove(name)) {
      failures->push_back(std::move(err));
    } else {
      removed->push_back(PathOf(name));
    }
  }
}

namespace {

// The owner in the texts of the root-only rule: "root", or "uid <n>".
std::string ownerText(uid_t owner) { return owner == 0 ? std::string("root") : fmt::format("uid {}", owner); }

// The walk of the root-only rule from "/" to `path` (see CheckRootOnlyPath).
// It follows a link on the way, the last element included, only when every
// directory on the path to the link passed, and checks the link's target
// the same way; it ends without error at the first missing element or at
// one that is not a directory.
Error walkRootOnly(const std::string& path_in, const std::string& trusted, uid_t owner) {
  const std::string trusted_dir = StripTrailingSlashes(trusted);
  // Whether a directory lies above the trusted one (and is not checked).
  auto above_trusted = [&](const std::string& path) {
    // With trusted "/etc/nginx", "/" and "/etc" lie above and are skipped; "/etc/nginx" and
    // "/etc/ng" are checked.
    if (path == trusted_dir) return false;
    return path == "/" || trusted_dir.starts_with(path + "/");
  };
  auto check_dir = [&](const std::string& path, const struct stat& st) -> Error {
    if (above_trusted(path)) return {};
    if (st.st_uid != owner) {
      // The message ends with the chown command that would make the directory pass.
      return errors::Errorf("{} is owned by uid {}, not {}: chown {} {}", path, st.st_uid, ownerText(owner),
                            owner == 0 ? std::string("root") : std::to_string(owner), path);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return errors::Errorf("{} is writable by group or others (mode {:04o}): chmod go-w {}", path,
                            st.st_mode & 07777, path);
    }
    return {};
  };

  const std::string target_path = StripTrailingSlashes(path_in);
  // The elements still to walk, the next one last. `done` is the path
  // resolved so far: a directory that passed (or lies above `trusted`).
  std::vector<std::string> todo;
  // Splits on '/', dropping empty parts, and appends them reversed: "/a/b" adds "b" then "a", so
  // "a" is taken first.
  auto push = [&todo](std::string_view path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < path.size()) {
      size_t slash = path.find('/', pos);
      if (slash == std::string_view::npos) slash = path.size();
      if (slash > pos) parts.emplace_back(path.substr(pos, slash - pos));
      pos = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(target_path);
  std::string done = "/";
  struct stat st {};
  // "/" is checked first, though the check skips it unless trusted is "/" itself.
  if (::lstat("/", &st) != 0) return FromErrno("stat", "/", errno);
  if (Error err = check_dir("/", st)) return err;
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // ".." is applied to the resolved path, so after a link it leaves the link's target, not the
      // link.
      done = Dir(done);
      continue;
    }
    const std::string path = Join(done, part);
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing element ends the walk with success; nothing below it exists to check.
      if (errno == ENOENT) return {};  // the daemon makes the rest
      return FromErrno("stat", path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // Only the owner could have made it: every directory up to here passed.
      if (++links > 40) return errors::Errorf("{}: too many symbolic links", target_path);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return FromErrno("readlink", path, errno);
      target.resize(static_cast<size_t>(n));
      if (target.starts_with('/')) done.assign(1, '/');  // not = "/": g++ 12 warns wrongly
      // The target's parts go on top of the remaining ones; a relative target is resolved from
      // `done`, the directory holding the link. E.g. "/srv/www" pointing to "data/www" walks
      // "/srv/data", then "/srv/data/www", then the rest.
      push(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return {};  // not a directory: the writer (or reader) reports it
    if (Error err = check_dir(path, st)) return err;
    done = path;
  }
  return {};
}

}  // namespace

Error CheckRootOnlyPath(const std::string& dir, const std::string& trusted, uid_t owner) {
  // A relative path is refused rather than resolved here.
  if (!dir.starts_with('/')) return errors::Errorf("{} is not an absolute path", dir);
  const std::string target_dir = StripTrailingSlashes(dir);
  struct stat st {};
  // Only the last element is refused when it is a link; links higher up are followed and checked
  // by the walk.
  if (::lstat(target_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return errors::Errorf("{} is a symbolic link, which the daemon does not follow: make it a directory",
                          target_dir);
  }
  return walkRootOnly(target_dir, trusted, owner);
}

Error CheckRootOnlyDirsOf(const std::string& file, const std::string& trusted, uid_t owner) {
  // The walk checks the directories leading to the file and stops at the file itself, which is not
  // a directory.
  if (file.starts_with('/')) return walkRootOnly(file, trusted, owner);
  // A relative path is opened from the working directory.
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return FromErrno("getcwd", file, errno);
  // getcwd writes a NUL-terminated path into the buffer; the string is cut to that length before
  // joining.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return walkRootOnly(Join(cwd, file), trusted, owner);
}

}  // namespace siteagent::utils
