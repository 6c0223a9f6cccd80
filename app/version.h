// The build information that "siteagentd -v" prints. Thread-safe (reads
// the local time zone with localtime_r).
#pragma once

#include <string>
#include <string_view>

namespace siteagent::app {

// A build stamp (decimal seconds since the epoch, optional sign; any other
// text counts as 0) as local "YYYY-MM-DD HH:MM:SS".
std::string FormatBuildTime(std::string_view buildstamp);

// Four lines, each a 12-character label, then the value from column 14:
//   Version:    1.0.0
//   Githash:    0123abcd
//   Build:      2026-01-02 03:04:05
//   Toolchain:  GNU 12.2.0
std::string VersionText(std::string_view version, std::string_view githash,
                        std::string_view buildstamp, std::string_view toolchain);

// VersionText of this build.
std::string BuildInfoText();

}  // namespace siteagent::app
