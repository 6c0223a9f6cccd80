// Fuzz target: the command-line flag parser with siteagentd's flags. The
// input is the argument list, the arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "lib/flag/flag.h"
#include "utils/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }
  siteagent::flag::FlagSet flags("siteagentd");
  siteagent::app::Options options;
  siteagent::app::RegisterFlags(&flags, &options);
  std::string diagnostics;
  (void)flags.Parse(args, &diagnostics);
  for (const auto& arg : args) (void)siteagent::utils::Quote(arg);
  return 0;
}
