// Fuzz target: the settings file parser. The input is the file's content
// (handed over as an in-memory file); the part before a first NUL byte, when
// there is one, is read as environment entries, one per line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/settings/settings.h"
#include "utils/fd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> env;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    std::string_view lines = input.substr(0, nul);
    input.remove_prefix(nul + 1);
    while (!lines.empty()) {
      size_t nl = lines.find('\n');
      env.emplace_back(lines.substr(0, nl));
      lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    }
  }
  siteagent::utils::UniqueFd fd(::memfd_create("config.yml", MFD_CLOEXEC));
  if (!fd.valid() || siteagent::utils::WriteFull(fd.get(), input).failed()) return 0;

  siteagent::settings::Setting setting;
  siteagent::settings::New("/proc/self/fd/" + std::to_string(fd.get()), env, &setting).IgnoreError();
  (void)setting.GetString("mgt_addr", "");
  (void)setting.GetInt("nginx_timeout", 120);
  (void)setting.GetBool("log", false);
  int64_t n = 0;
  setting.Unmarshal("nginx_timeout", &n).IgnoreError();
  return 0;
}
