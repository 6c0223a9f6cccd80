/*
 * Builds the names of site files and their backups, and reads a name back to a website id only
 * when it is exactly the spelling SiteFileName gives that id.
 */
#include "controller/site_files.h"

#include <charconv>

namespace siteagent::controller {

std::string BackupName(std::string_view name) { return fmt::format("{}{}", kBackupPrefix, name); }

std::optional<int64_t> SiteOfFileName(std::string_view name) {
  if (!name.starts_with(kSitePrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kSitePrefix.size());
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars refuses a sign, an empty rest and int64 overflow; spelling the id again then
  // refuses leading zeros, so "007" is no site.
  if (ec != std::errc() || end != digits.data() + digits.size() || SiteFileName(id) != name) return std::nullopt;
  return id;
}

bool IsSiteFileName(std::string_view name) { return name.size() > kSitePrefix.size() && name.starts_with(kSitePrefix); }

}  // namespace siteagent::controller
