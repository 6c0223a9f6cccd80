/*
 * Holds the process-wide Sink pointer that Install sets and Current reads, falling back to a
 * do-nothing Sink, and maps stream type text to EventType.
 */
#include "lib/metrics/metrics.h"

#include <atomic>

namespace siteagent::metrics {
namespace {

Sink& NoopSink() {
  static Sink* const kNoop = new Sink();
  return *kNoop;
}

std::atomic<Sink*> installed{nullptr};

}  // namespace

EventType EventTypeOf(std::string_view type) {
  if (type == "ping") return EventType::kPing;
  if (type == "website") return EventType::kWebsite;
  if (type == "fullWebsite") return EventType::kFullWebsite;
  if (type == "deleteWebsite") return EventType::kDeleteWebsite;
  return EventType::kOther;
}

Sink& Current() {
  // Acquire pairs with Install's release store, so a thread that sees the pointer also sees the
  // sink's construction.
  Sink* sink = installed.load(std::memory_order_acquire);
  return sink != nullptr ? *sink : NoopSink();
}

void Install(Sink* sink) { installed.store(sink, std::memory_order_release); }

}  // namespace siteagent::metrics
