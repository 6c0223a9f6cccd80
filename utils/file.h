// File helpers shared by the site file store, the page jobs and the log
// set-up. Every helper opens, uses and closes its files within the call
// (O_CLOEXEC, EINTR retried) and returns an error value. Thread-compatible:
// calls on different paths may run concurrently.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace siteagent::utils {

// exists is false with no error for a missing path, false with "<path> is
// dir" for a directory, false with the error for any other failed query.
// A caller that needs only the error passes no exists.
errors::Error FileExist(const std::string& path, bool* exists = nullptr);

// Creates dir and its missing parents (0755 less the umask) only when the
// status query says it does not exist; anything else is no error, even an
// existing plain file (unlike MkdirAll).
errors::Error EnsureDir(const std::string& dir);

// mkdir -p: creates dir and its missing parents (0755 less the umask); an
// existing directory is no error, any other existing file is.
errors::Error MkdirAll(const std::string& dir);

// EnsureDir of the parent of path ("." for a bare name).
errors::Error EnsureFileDir(const std::string& path);

// EnsureFileDir, then writes data as the whole content of path (created with
// mode when absent, truncated in place when present, keeping its mode).
errors::Error EnsureWriteFile(const std::string& path, std::string_view data, mode_t mode);

// Copies src to dst with src's permission bits (see CopyFileFromIO).
errors::Error CopyFile(const std::string& src, const std::string& dst);

// EnsureFileDir(dst), then copies everything readable from src_fd into dst,
// created with perm when absent, truncated when present. A partly written
// file stays after a failed copy.
errors::Error CopyFileFromIO(int src_fd, const std::string& dst, mode_t perm);

// Reads the whole file.
errors::Error ReadFile(const std::string& path, std::string* content);

// Replaces path with data in one step: writes a temporary file named
// <tmp_prefix><base name of path>.<random> in the same directory, fsyncs
// it, gives it the mode and owner of the file it replaces (new_mode for a new
// file), renames it over path and fsyncs the directory. Readers see the old
// content or the new, never a mix. The directory must exist.
errors::Error ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t new_mode,
                                std::string_view tmp_prefix = ".tmp.");

// Removes a file or an empty directory ("remove <path>: ..." on failure).
errors::Error Remove(const std::string& path);

// The directory part of path ("." for a bare name) and its last element.
std::string Dir(const std::string& path);
std::string Base(const std::string& path);

// Joins a directory and a name with exactly one slash.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace siteagent::utils
