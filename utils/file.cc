#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "utils/fd.h"

namespace siteagent::utils {
namespace {

using errors::Error;
using errors::FromErrno;

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  if (int err = WriteFull(fd, data)) return FromErrno("write", path, err);
  return {};
}

}  // namespace

std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return path.substr(0, end);
}

std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (out.empty()) return std::string(name);
  if (out != "/") out += '/';
  out += name;
  return out;
}

Error FileExist(const std::string& path, bool* exists) {
  bool ignored = false;
  if (exists == nullptr) exists = &ignored;
  *exists = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return FromErrno("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) return errors::Errorf("{} is dir", path);
  *exists = true;
  return {};
}

Error MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::New("mkdir " + dir + ": not a directory");
  }
  std::string parent = Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FromErrno("mkdir", dir, e);
  }
  return {};
}

Error EnsureDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
  return MkdirAll(dir);
}

Error EnsureFileDir(const std::string& path) { return EnsureDir(Dir(path)); }

Error EnsureWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (Error err = EnsureFileDir(path)) return err;
  UniqueFd fd(OpenRetry(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!fd.valid()) return FromErrno("open", path, errno);
  if (Error err = WriteAll(fd.get(), data, path)) return err;
  if (::close(fd.release()) != 0 && errno != EINTR) return FromErrno("close", path, errno);
  return {};
}

Error CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(OpenRetry(src, O_RDONLY));
  if (!in.valid()) return FromErrno("open", src, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return FromErrno("stat", src, errno);
  return CopyFileFromIO(in.get(), dst, st.st_mode & 07777);
}

Error CopyFileFromIO(int src_fd, const std::string& dst, mode_t perm) {
  if (Error err = EnsureFileDir(dst)) return err;
  UniqueFd out(OpenRetry(dst, O_WRONLY | O_CREAT | O_TRUNC, perm));
  if (!out.valid()) return FromErrno("open", dst, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(src_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno("read", dst, errno);
    }
    if (n == 0) break;
    if (Error err = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), dst)) return err;
  }
  return {};  // a failed close is ignored
}

Error ReadFile(const std::string& path, std::string* content) {
  content->clear();
  UniqueFd fd(OpenRetry(path, O_RDONLY));
  if (!fd.valid()) return FromErrno("open", path, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno("read", path, errno);
    }
    if (n == 0) return {};
    content->append(buf, static_cast<size_t>(n));
  }
}

Error ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t new_mode,
                        std::string_view tmp_prefix) {
  const std::string dir = Dir(path);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    tmp = Join(dir, fmt::format("{}{}.{:016x}", tmp_prefix, Base(path), rng()));
    fd.reset(OpenRetry(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!fd.valid() && errno != EEXIST) return FromErrno("open", tmp, errno);
  }
  if (!fd.valid()) return FromErrno("open", tmp, EEXIST);

  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = WriteAll(fd.get(), data, tmp)) return fail(err);

  // Take over the mode and owner of the file being replaced.
  struct stat st {};
  mode_t mode = new_mode & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }();
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return fail(FromErrno("chown", tmp, errno));
    }
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(FromErrno("chmod", tmp, errno));
  if (::fsync(fd.get()) != 0) return fail(FromErrno("sync", tmp, errno));
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(FromErrno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(FromErrno("rename", tmp, errno));

  UniqueFd dfd(OpenRetry(dir, O_RDONLY | O_DIRECTORY));
  if (dfd.valid()) ::fsync(dfd.get());  // best effort: the rename is already visible
  return {};
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlink_err = errno;
  if (unlink_err == EISDIR || unlink_err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) return FromErrno("remove", path, errno);
  }
  return FromErrno("remove", path, unlink_err);
}

}  // namespace siteagent::utils
