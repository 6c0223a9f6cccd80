// Fuzz target: the upstream URL parser (the records' "upstreams" entries)
// and the quoting of its error texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/url/url.h"
#include "utils/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  siteagent::url::URL url;
  siteagent::url::ParseURL(input, &url).IgnoreError();
  (void)siteagent::utils::Quote(input);
  return 0;
}
