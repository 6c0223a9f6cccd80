/*
 * Finds where the running nginx keeps its pid file and main error log. ParseBuildPaths reads the
 * configure arguments printed by `nginx -V`. MainConfPaths scans nginx.conf's top-level directives
 * for `pid` and `error_log`, falling back to the built-in paths and joining relative paths to the
 * prefix. NginxPathCache ties the two together: it keeps `nginx -V`'s answer after its first
 * success, stats nginx.conf on every Get, and parses the file again only when its mtime or size
 * has changed.
 */
#include "pkg/ngcmd/nginx_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "pkg/ngcmd/process.h"
#include "utils/file.h"

namespace siteagent::ngcmd {
namespace {

using errors::Error;

// Empty or absolute paths come back unchanged; "logs/e.log" with prefix "/usr/share/nginx/"
// becomes "/usr/share/nginx/logs/e.log".
std::string Resolve(const std::string& prefix, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return utils::Join(prefix, path);
}

// The words of one directive at brace depth 0 of an nginx configuration.
// Comments, quotes and escapes are handled as nginx reads them.
std::vector<std::vector<std::string>> TopLevelDirectives(std::string_view text) {
  // '{' and '}' throw away the words gathered so far, so a block's name such as "http" never
  // becomes a directive. A ';' keeps the directive only at depth 0, so "http { pid /h.pid; }"
  // yields nothing.
  std::vector<std::vector<std::string>> directives;
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  int depth = 0;
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '#' inside a word, as in "a#b", stays part of the word. A comment is skipped up to its
    // newline, which the loop's ++i then steps past.
    if (!in_word && c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      in_word = true;
      // This leaves i on the closing quote, which the outer ++i passes. Quoted text joins whatever
      // word came before it, and an unclosed quote runs to the end of the text.
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        word += text[i];
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      end_word();
    } else if (c == ';') {
      end_word();
      if (depth == 0 && !words.empty()) directives.push_back(std::move(words));
      words.clear();
    } else if (c == '{') {
      end_word();
      words.clear();
      ++depth;
    } else if (c == '}') {
      end_word();
      words.clear();
      // A surplus '}' cannot push the depth below zero.
      if (depth > 0) --depth;
    } else {
      if (c == '\\' && i + 1 < text.size()) ++i;
      word += text[i];
      in_word = true;
    }
  }
  return directives;
}

// A log target that is a file, resolved; empty for stderr, syslog, memory.
std::string LogFile(const std::string& target, const std::string& prefix) {
  if (target == "stderr" || target.starts_with("syslog:") || target.starts_with("memory:")) return {};
  return Resolve(prefix, target);
}

}  // namespace

BuildPaths ParseBuildPaths(std::string_view version_output) {
  BuildPaths build;
  // The leading space in " --name=" keeps, for example, "--prefix=" from matching inside a longer
  // option ending in "-prefix=". The value runs to the next space or newline, or to the end of the
  // output.
  auto option = [&](std::string_view name, std::string* value) {
    const std::string key = fmt::format(" --{}=", name);
    const size_t at = version_output.find(key);
    if (at == std::string_view::npos) return;
    const size_t start = at + key.size();
    const size_t end = version_output.find_first_of(" \n", start);
    *value = std::string(version_output.substr(start, end == std::string_view::npos ? end : end - start));
  };
  option("prefix", &build.prefix);
  option("conf-path", &build.conf_path);
  option("pid-path", &build.pid_path);
  option("error-log-path", &build.error_log_path);
  // "/usr/share/nginx" becomes "/usr/share/nginx/", so the prefix always ends in '/' when it is
  // not empty.
  if (!build.prefix.empty() && build.prefix.back() != '/') build.prefix += '/';
  return build;
}

NginxPaths MainConfPaths(std::string_view conf_text, const BuildPaths& build) {
  std::optional<std::string> pid;
  std::optional<std::string> error_log;
  for (const auto& words : TopLevelDirectives(conf_text)) {
    if (words.size() < 2) continue;
    // Only the first top-level pid counts.
    if (words[0] == "pid" && !pid) pid = words[1];
    // The master logs to every top-level error_log; one file is enough.
    if (words[0] == "error_log" && (!error_log || error_log->empty())) error_log = LogFile(words[1], build.prefix);
  }
  NginxPaths paths;
  paths.pid_file = Resolve(build.prefix, pid.value_or(build.pid_path));
  // The built-in error log also goes through LogFile, so a build with "stderr" there gives an
  // empty error_log.
  paths.error_log = error_log ? *error_log : LogFile(build.error_log_path, build.prefix);
  return paths;
}

NginxPathCache::NginxPathCache(Options nginx) : nginx_(std::move(nginx)) {}

Error NginxPathCache::Get(NginxPaths* paths) {
  // build_ is set only after `nginx -V` succeeds, so a failed run is tried again on the next Get.
  if (!build_) {
    std::string out;
    RunOptions run;
    run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(nginx_.timeout);
    if (Error err = Run(nginx_.program, {"-V"}, run, &out)) return errors::Wrap(err, out);
    build_ = ParseBuildPaths(out);
  }
  const std::string conf = Resolve(build_->prefix, build_->conf_path);
  struct stat st {};
  if (::stat(conf.c_str(), &st) != 0) return errors::FromErrno("stat", conf, errno);
  // Seconds and nanoseconds are folded into one number; together with the size, it decides whether
  // nginx.conf is read again.
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (!paths_ || mtime_ns != conf_mtime_ns_ || st.st_size != conf_size_) {
    std::string text;
    // A failed read returns before the stamps are updated, so the next Get tries the read again.
    if (Error err = utils::ReadFile(conf, &text)) return err;
    paths_ = MainConfPaths(text, *build_);
    conf_mtime_ns_ = mtime_ns;
    conf_size_ = st.st_size;
  }
  *paths = *paths_;
  return {};
}

}  // namespace siteagent::ngcmd
