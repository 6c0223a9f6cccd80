// The forbidden page guard: keeps <root>/forbidden_pages/
// default_forbidden_page.html equal to the built-in page, compared by MD5.
// The directory and the page are reached without following a symbolic link
// (utils/directory.h).
#include <openssl/evp.h>
#include <sys/stat.h>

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

// Ends a run that restored the page or failed: logs the failure and reports
// the write (or the failure to get to it) to the metrics sink.
void reportRestore(const Error& err) {
  metrics::Current().PageWrite(metrics::Page::kForbidden, err.ok());
  if (err) {
    logger->Error(err);
  } else {
    metrics::Current().ForbiddenPageRestored();
  }
}

}  // namespace

std::string_view builtinForbiddenPage() {
  return std::string_view(embedded::kDefaultForbiddenPage, sizeof embedded::kDefaultForbiddenPage);
}

std::string_view builtinForbiddenPageMd5() { return embedded::kDefaultForbiddenPageMd5; }

errors::Error md5Hex(std::string_view data, std::string* hex) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) {
    return errors::New("md5: digest failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  hex->clear();
  for (unsigned int i = 0; i < len; ++i) {
    hex->push_back(kDigits[md[i] >> 4]);
    hex->push_back(kDigits[md[i] & 0x0f]);
  }
  return {};
}

void checkAndUpdateForbiddenPage(const std::string& nginx_root) {
  const std::string dir_path = utils::Join(nginx_root, "forbidden_pages");
  constexpr char kPage[] = "default_forbidden_page.html";

  // A symbolic link in the directory's place ends the run: nothing is
  // written where it points.
  utils::Directory dir;
  Error err = utils::EnsureDir(dir_path);
  if (!err) err = utils::Directory::Open(dir_path, &dir);
  if (err) {
    // A query of the page names what is wrong on the way, when it can.
    Error stat_err = utils::FileExist(utils::Join(dir_path, kPage));
    reportRestore(stat_err ? stat_err : err);
    return;
  }
  // Only a regular file is read: a link or special file in the page's place
  // counts as missing and is replaced, not followed.
  std::string content;
  bool exists = false;
  struct stat st {};
  if (Error read_err = dir.ReadRegular(kPage, &content, &exists, &st)) {
    reportRestore(read_err);
    return;
  }
  // A page that another user could change is replaced even when its text
  // is right (Replace reports it).
  if (exists && utils::Trusted(st)) {
    std::string forbiddenMd5;
    if (Error md5_err = md5Hex(content, &forbiddenMd5)) {
      reportRestore(md5_err);
      return;
    }
    if (forbiddenMd5 == builtinForbiddenPageMd5()) return;
  }

  // The page is always replaced in one step (a temporary file in the same
  // directory renamed over it, keeping an existing file's mode and owner),
  // so nginx never serves a half-written page.
  std::vector<utils::Displaced> displaced;
  err = dir.Replace({kPage, builtinForbiddenPage(), 0644}, ".tmp.", &displaced);
  for (const utils::Displaced& d : displaced) logger->Errorf("{}", utils::DisplacedText(d));
  reportRestore(err);
}

}  // namespace siteagent::cron
