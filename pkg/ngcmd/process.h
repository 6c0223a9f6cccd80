// The process runner under the nginx commands: runs one program to its end
// and collects what it printed. The program is looked up in PATH (a name
// with a slash is used as it is); it inherits the environment and working
// directory, reads standard input from /dev/null and writes standard output
// and standard error into one pipe, so the output keeps the order in which it
// was written. The child runs in a process group of its own with a clean
// signal mask and default signal dispositions, and gets no descriptor but
// 0, 1 and 2. The wait is bounded: when the time-out passes, the whole
// process group is killed (SIGKILL) and reaped.
//
// Error texts, as management servers know them:
//   exec: "nginx": executable file not found in $PATH
//   fork/exec /path/to/prog: permission denied
//   exit status 1
//   signal: killed
//   nginx -t timed out after 120s
//
// Thread-compatible: concurrent runs are independent (each owns its pipe and
// child); the child is always reaped before Run returns.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/ngcmd/ngcmd.h"
#include "lib/errors/errors.h"

namespace siteagent::ngcmd {

struct RunOptions {
  std::chrono::milliseconds timeout{kDefaultNginxTimeout};
};

// Runs `program` with `args` (not counting the program name itself). *output
// receives everything the program printed, also when the run fails.
errors::Error Run(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options, std::string* output);

// "120s", "250ms", "1.5s": a duration as the error texts give it.
std::string DurationText(std::chrono::milliseconds d);

// The PATH lookup Run uses: the absolute or relative path of an executable
// regular file, or the "executable file not found" error.
errors::Error LookPath(const std::string& program, std::string* path);

}  // namespace siteagent::ngcmd
