// Writing many files of one directory durably: one Directory::Replace (one
// fsync) per file versus Directory::ReplaceAll (one syncfs for all), on the
// disk of the temporary directory.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "utils/directory.h"

namespace siteagent::utils {
namespace {

void BM_ReplaceFiles(benchmark::State& state) {
  const bool together = state.range(0) == 1;
  const int count = static_cast<int>(state.range(1));
  testing::TempDir tmp;
  Directory dir;
  if (Directory::Open(tmp.path(), &dir)) {
    state.SkipWithError("cannot open the temporary directory");
    return;
  }
  std::vector<std::string> texts[2];
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < count; ++i) texts[v].push_back(fmt::format("server {{ # {} version {}\n}}\n", i, v));
  }
  int next = 0;
  for (auto _ : state) {
    std::vector<FileReplacement> files;
    for (int i = 0; i < count; ++i) {
      files.push_back({fmt::format("IF_backend_{}", i), texts[next][static_cast<size_t>(i)], 0644});
    }
    errors::Error err;
    if (together) {
      err = dir.ReplaceAll(files, ".tmp.");
    } else {
      for (const auto& f : files) {
        if ((err = dir.Replace(f, ".tmp."))) break;
      }
    }
    if (err) state.SkipWithError(err.message().c_str());
    next ^= 1;
  }
  state.SetLabel(together ? "one syncfs" : "fsync per file");
}

// Args: together (1) or one by one (0), number of files.
BENCHMARK(BM_ReplaceFiles)
    ->Args({1, 1000})
    ->Args({0, 1000})
    ->Args({1, 10000})
    ->Args({0, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
}  // namespace siteagent::utils
