// Fuzz target: the classifier of what nginx prints (the lines of `nginx -t`
// and the verdict on `nginx -s reload` output).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/ngcmd/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)siteagent::ngcmd::ParseNginxOutput(input);
  (void)siteagent::ngcmd::ClassifyReloadOutput(input);
  return 0;
}
