// Fuzz target: the payloads of the three website events (one record, a
// full list of records, a list of ids), and the renderer behind a record
// that decodes: nothing may crash, hang or leak, whatever the server sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "controller/render.h"
#include "model/website_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  siteagent::model::WebsiteConfig record;
  if (siteagent::model::DecodeWebsiteConfig(input, &record).ok() &&
      siteagent::controller::ValidateWebsite(record).ok()) {
    std::string text;
    siteagent::controller::generateNginxConfig(record, &text).IgnoreError();
  }
  std::vector<siteagent::model::WebsiteConfig> records;
  siteagent::model::DecodeWebsiteConfigList(input, &records).IgnoreError();
  std::vector<uint64_t> ids;
  siteagent::model::DecodeIdList(input, &ids).IgnoreError();
  return 0;
}
