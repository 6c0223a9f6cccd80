// Time per website record from the JSON of a "website" event to the site
// file text: decode, validate, render; and each step alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "controller/render.h"
#include "model/website_config.h"

namespace siteagent::controller {
namespace {

// A record that exercises most template paths: two server names and two ports (only the last of
// each is rendered), an https upstream with its own port, both certificate names so the listen
// line gets ssl, rate limiting with burst 0 so the renderer derives 400 from 200 per second, and
// the challenge on.
constexpr std::string_view kTypicalRecord = R"({
  "id": 1042,
  "server_names": ["shop.example.com", "www.shop.example.com"],
  "ports": ["80", "443"],
  "upstreams": ["https://10.20.30.40:8443"],
  "cert_filename": "shop.example.com.crt",
  "key_filename": "shop.example.com.key",
  "rate_limit_enabled": true,
  "rate_limit_rps": 200,
  "rate_limit_burst": 0,
  "rate_limit_action": "block",
  "challenge_enabled": true
})";

// Decodes once for the benchmarks that time a single step; a record that fails to decode aborts
// the run instead of timing an error path.
model::WebsiteConfig MustDecode() {
  model::WebsiteConfig w;
  if (model::DecodeWebsiteConfig(kTypicalRecord, &w).failed()) std::abort();
  return w;
}

void BM_DecodeValidateRender(benchmark::State& state) {
  // Kept outside the loop so each iteration writes into the same string, which generateNginxConfig
  // clears first.
  std::string text;
  for (auto _ : state) {
    model::WebsiteConfig w;
    if (model::DecodeWebsiteConfig(kTypicalRecord, &w).failed()) std::abort();
    if (ValidateWebsite(w).failed()) std::abort();
    if (generateNginxConfig(w, &text).failed()) std::abort();
    benchmark::DoNotOptimize(text.data());
  }
  // Reports records per second alongside the time per iteration.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeValidateRender);

void BM_Decode(benchmark::State& state) {
  for (auto _ : state) {
    model::WebsiteConfig w;
    if (model::DecodeWebsiteConfig(kTypicalRecord, &w).failed()) std::abort();
    benchmark::DoNotOptimize(w.Id);
  }
}
BENCHMARK(BM_Decode);

void BM_Validate(benchmark::State& state) {
  const model::WebsiteConfig w = MustDecode();
  for (auto _ : state) {
    errors::Error err = ValidateWebsite(w);
    benchmark::DoNotOptimize(err.failed());
  }
}
BENCHMARK(BM_Validate);

void BM_Render(benchmark::State& state) {
  const model::WebsiteConfig w = MustDecode();
  std::string text;
  for (auto _ : state) {
    if (generateNginxConfig(w, &text).failed()) std::abort();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Render);

}  // namespace
}  // namespace siteagent::controller
