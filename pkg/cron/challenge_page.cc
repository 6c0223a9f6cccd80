// The challenge page job: renders the built-in page with the current time
// and replaces <root>/challenge_pages/challenge.html in one step, so nginx
// never serves half a page. The directory and the page are reached without
// following a symbolic link (utils/directory.h).
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/log/log.h"
#include "lib/metrics/metrics.h"
#include "pkg/cron/cron.h"
#include "pkg/cron/embedded_pages.h"
#include "utils/directory.h"
#include "utils/file.h"

namespace siteagent::cron {
namespace {

using errors::Error;

log::Logger* const logger = log::GetLogger("cron");

// The parsed built-in template, set once at process start and only read
// afterwards.
std::atomic<const challengeTemplate*> challengePageTemplate{nullptr};

constexpr std::string_view kPlaceholder = ".Timestamp";

std::string ChallengeDir(const std::string& nginx_root) { return utils::Join(nginx_root, "challenge_pages"); }

}  // namespace

std::string_view builtinChallengePageText() {
  return std::string_view(embedded::kChallengePage, sizeof embedded::kChallengePage);
}

errors::Error parseChallengeTemplate(std::string_view text, challengeTemplate* out) {
  size_t found = std::string_view::npos;
  size_t found_end = 0;
  size_t pos = 0;
  int actions = 0;
  while ((pos = text.find("{{", pos)) != std::string_view::npos) {
    const size_t close = text.find("}}", pos + 2);
    if (close == std::string_view::npos) return errors::New("template: challenge: unclosed action");
    std::string_view action = text.substr(pos + 2, close - pos - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action != kPlaceholder) {
      return errors::Errorf("template: challenge: unexpected action {{{{{}}}}}", action);
    }
    ++actions;
    found = pos;
    found_end = close + 2;
    pos = close + 2;
  }
  if (actions != 1) {
    return errors::Errorf("template: challenge: want exactly one {{{{{}}}}} placeholder, found {}",
                          kPlaceholder, actions);
  }
  out->head.assign(text.substr(0, found));
  out->tail.assign(text.substr(found_end));
  return {};
}

errors::Error executeChallengeTemplate(const challengeTemplate& tpl, const challengePageData& data,
                                       templateBuffer* out) {
  out->Write(tpl.head);
  out->Write(std::to_string(data.Timestamp));
  out->Write(tpl.tail);
  return {};
}

void InitChallengePage(const std::string& nginx_root) {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* tpl = new challengeTemplate();  // lives for the whole process
    if (Error err = parseChallengeTemplate(builtinChallengePageText(), tpl)) {
      std::fprintf(stderr, "siteagentd: challenge page template: %s\n", err.message().c_str());
      std::exit(1);
    }
    challengePageTemplate.store(tpl, std::memory_order_release);
  });
  // Each run makes the directory again and reports a failure there.
  utils::MkdirAll(ChallengeDir(nginx_root)).IgnoreError();
}

void checkAndUpdateChallengePage(const std::string& nginx_root) {
  // Every run is reported: written, or failed on the way.
  struct Report {
    bool written = false;
    ~Report() { metrics::Current().PageWrite(metrics::Page::kChallenge, written); }
  } report;
  const std::string dir_path = ChallengeDir(nginx_root);
  constexpr char kPage[] = "challenge.html";

  if (Error err = utils::MkdirAll(dir_path)) {
    logger->Error("Failed to create challenge page directory:", err);
    return;
  }
  // A symbolic link in the directory's place ends the run: nothing is
  // written where it points.
  utils::Directory dir;
  if (Error err = utils::Directory::Open(dir_path, &dir)) {
    logger->Error(err);
    return;
  }
  // A directory in the page's place ends the run.
  struct stat st {};
  bool exists = false;
  if (Error err = dir.Stat(kPage, &st, &exists)) {
    logger->Error(err);
    return;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    logger->Error(errors::Errorf("{} is dir", dir.PathOf(kPage)));
    return;
  }

  challengePageData data;
  data.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  data.Token = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());

  templateBuffer buffer;
  const challengeTemplate* tpl = challengePageTemplate.load(std::memory_order_acquire);
  Error err = tpl == nullptr ? errors::New("template: challenge: not parsed")
                             : executeChallengeTemplate(*tpl, data, &buffer);
  if (err) {
    logger->Error("Failed to execute challenge template:", err);
    return;
  }
  // A link or special file in the page's place is replaced, not followed.
  std::vector<utils::Displaced> displaced;
  Error werr = dir.Replace({kPage, buffer.buf, 0644}, ".tmp.", &displaced);
  for (const utils::Displaced& d : displaced) logger->Errorf("{}", utils::DisplacedText(d));
  if (werr) {
    logger->Error("Failed to write challenge page:", werr);
    return;
  }
  report.written = true;
}

}  // namespace siteagent::cron
