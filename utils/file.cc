/*
 * Path text helpers and wrappers around stat(2) and mkdir(2). MkdirAll uses Dir to recurse up to
 * the first existing ancestor, then creates each level on the way back down; EnsureDir and
 * EnsureFileDir pass it only paths that stat reports missing. ReadFile pairs OpenRetry with
 * ReadFull, and UniqueFd closes the descriptor on each return.
 */
#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/fd.h"

namespace siteagent::utils {

using errors::Error;
using errors::FromErrno;

std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Steps back over a run of slashes before the last element, so Dir("a//b") is "a"; a run that
  // reaches the start, as in "//x", gives "/".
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
  // A null exists is pointed at a local, so the writes below need no null checks.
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
    // errno is saved first because the stat below may overwrite it; a directory that another
    // caller made between the two calls counts as success.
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

Error ReadFile(const std::string& path, std::string* content) {
  content->clear();
  UniqueFd fd(OpenRetry(path, O_RDONLY));
  if (!fd.valid()) return FromErrno("open", path, errno);
  return ReadFull(fd.get(), path, content);
}

}  // namespace siteagent::utils
