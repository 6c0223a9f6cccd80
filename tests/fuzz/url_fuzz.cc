// Fuzz target: the upstream URL parser (the records' "upstreams" entries)
// and the quoting of its error texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controller/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  siteagent::controller::URL url;
  siteagent::controller::ParseURL(input, &url).IgnoreError();
  (void)siteagent::controller::Quote(input);
  return 0;
}
