#include "app/version.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "build_info.h"

namespace siteagent::app {

std::string FormatBuildTime(std::string_view buildstamp) {
  int64_t seconds = 0;
  std::string_view digits = buildstamp;
  if (digits.starts_with('+')) {  // from_chars takes a "-" sign only
    digits.remove_prefix(1);
    if (digits.starts_with('-')) digits = {};
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) seconds = 0;

  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) {
    t = 0;
    ::localtime_r(&t, &tm);
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string VersionText(std::string_view version, std::string_view githash,
                        std::string_view buildstamp, std::string_view toolchain) {
  return fmt::format("Version:    {}\nGithash:    {}\nBuild:      {}\nToolchain:  {}\n", version,
                     githash, FormatBuildTime(buildstamp), toolchain);
}

std::string BuildInfoText() {
  return VersionText(buildinfo::kVersion, buildinfo::kGithash, buildinfo::kBuildstamp,
                     buildinfo::kToolchainVersion);
}

}  // namespace siteagent::app
