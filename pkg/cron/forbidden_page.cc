// The forbidden page guard: keeps <root>/forbidden_pages/
// default_forbidden_page.html equal to the built-in page, compared by MD5.
#include <openssl/evp.h>

#include "lib/log/log.h"
#include "lib/metrics/metrics.h"
#include "pkg/cron/cron.h"
#include "pkg/cron/embedded_pages.h"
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
  const std::string page = utils::Join(nginx_root, "forbidden_pages/default_forbidden_page.html");

  bool exists = false;
  if (Error err = utils::FileExist(page, &exists)) {
    reportRestore(err);
    return;
  }
  // The page is always replaced in one step (a temporary file in the same
  // directory renamed over it, keeping an existing file's mode and owner),
  // so nginx never serves a half-written page.
  if (!exists) {
    Error err = utils::EnsureFileDir(page);
    if (!err) err = utils::ReplaceFileAtomic(page, builtinForbiddenPage(), 0644);
    reportRestore(err);
    return;
  }

  std::string content;
  if (Error err = utils::ReadFile(page, &content)) {
    reportRestore(err);
    return;
  }
  std::string forbiddenMd5;
  if (Error err = md5Hex(content, &forbiddenMd5)) {
    reportRestore(err);
    return;
  }
  if (forbiddenMd5 == builtinForbiddenPageMd5()) return;

  Error err = utils::EnsureFileDir(page);  // the file may have vanished with its directory
  if (!err) err = utils::ReplaceFileAtomic(page, builtinForbiddenPage(), 0644);
  reportRestore(err);
}

}  // namespace siteagent::cron
