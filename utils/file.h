// Path helpers for the configuration, the log set-up and the directories of
// the site file store and the page jobs. They follow symbolic links: the
// files that the daemon writes as root go through utils/directory.h, which
// never does. Every helper opens, uses and closes its files within the call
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

// Reads the whole file.
errors::Error ReadFile(const std::string& path, std::string* content);

// The directory part of path ("." for a bare name) and its last element.
std::string Dir(const std::string& path);
std::string Base(const std::string& path);

// Joins a directory and a name with exactly one slash.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace siteagent::utils
