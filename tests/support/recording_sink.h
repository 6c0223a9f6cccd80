// Test support: a metrics sink that records every call as a line of text
// ("event website ok", "nginx test timeout", "nginx change applied",
// "stream end eof", "queued 3", "sites 2",
// "page forbidden ok", "forbidden restored", "stream open") and installs
// itself as the current sink for its lifetime. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/metrics/metrics.h"

namespace siteagent::testing {

class RecordingSink : public metrics::Sink {
 public:
  RecordingSink() { metrics::Install(this); }
  ~RecordingSink() override { metrics::Install(nullptr); }
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The recorded lines that start with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  // Waits until `line` is recorded (or was); false when `bound` passes first.
  bool WaitFor(const std::string& line, std::chrono::steady_clock::duration bound) const {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, bound, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

  void StreamOpened() override { Add("stream open"); }
  void StreamEnded(metrics::StreamEnd reason) override {
    static const char* const kNames[] = {"eof", "error", "shutdown"};
    Add(std::string("stream end ") + kNames[static_cast<int>(reason)]);
  }
  void EventHandled(metrics::EventType type, bool ok, metrics::Seconds took) override {
    static const char* const kNames[] = {"ping", "website", "fullWebsite", "deleteWebsite", "other"};
    Add(std::string("event ") + kNames[static_cast<int>(type)] + (ok ? " ok" : " error"));
    if (took.count() < 0) Add("negative duration");
  }
  void NginxRun(metrics::NginxCommand command, metrics::NginxResult result, metrics::Seconds took) override {
    static const char* const kResults[] = {"ok", "failed", "timeout"};
    Add(std::string("nginx ") + (command == metrics::NginxCommand::kTest ? "test " : "reload ") +
        kResults[static_cast<int>(result)]);
    if (took.count() < 0) Add("negative duration");
  }
  void EventsQueued(size_t count) override { Add("queued " + std::to_string(count)); }
  void ChangeApplied() override { Add("nginx change applied"); }
  void SiteFiles(size_t count) override { Add("sites " + std::to_string(count)); }
  void PageWrite(metrics::Page page, bool ok) override {
    Add(std::string("page ") + (page == metrics::Page::kChallenge ? "challenge" : "forbidden") +
        (ok ? " ok" : " error"));
  }
  void ForbiddenPageRestored() override { Add("forbidden restored"); }

 private:
  void Add(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    added_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace siteagent::testing
