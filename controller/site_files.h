// The names of the files kept in the site directory: website <id>'s site
// file "IF_backend_<id>" and, while a batch changes it, its backup
// "BAK_IF_backend_<id>". An id has one spelling, its plain decimal, so
// "IF_backend_007" is no website's file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace siteagent::controller {

inline constexpr std::string_view kSitePrefix = "IF_backend_";
inline constexpr std::string_view kBackupPrefix = "BAK_";

// id -> "IF_backend_<id>"; ids come signed from records and unsigned from
// deletions.
template <typename Id>
std::string SiteFileName(Id id) {
  return fmt::format("{}{}", kSitePrefix, id);
}

// "IF_backend_7" -> "BAK_IF_backend_7".
std::string BackupName(std::string_view name);

// The website whose site file `name` is, when it is spelt as SiteFileName
// spells it; nullopt for any other name.
std::optional<int64_t> SiteOfFileName(std::string_view name);

// Whether `name` is "IF_backend_" followed by anything (what counts as a
// site file in the directory, whoever wrote it).
bool IsSiteFileName(std::string_view name);

}  // namespace siteagent::controller
