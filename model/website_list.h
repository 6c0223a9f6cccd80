// WebsiteList: website records kept compactly, for payloads of many
// records. A record costs its id, one offset and the bytes of the fields it
// sets (a record that holds only its id costs 12 bytes); record i is decoded
// into a WebsiteConfig when asked for. Not thread-safe for writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "model/website_config.h"

namespace siteagent::model {

class WebsiteList {
 public:
  WebsiteList() = default;
  WebsiteList(std::initializer_list<WebsiteConfig> records);
  WebsiteList(const std::vector<WebsiteConfig>& records);  // NOLINT: a list of records is one

  // Fails, with the list as it was, once the fields of all records would
  // pass 4 GiB.
  errors::Error push_back(const WebsiteConfig& record);
  void clear();

  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  int64_t id(size_t i) const { return ids_[i]; }
  // Record i, decoded.
  WebsiteConfig operator[](size_t i) const;
  // Records [begin, end), a list of their own.
  WebsiteList Slice(size_t begin, size_t end) const;

  bool operator==(const WebsiteList& other) const = default;

 private:
  // Chunked (std::deque), so that a list of many records never holds a
  // second copy of itself while it grows.
  std::deque<int64_t> ids_;
  std::deque<uint32_t> offsets_;  // where record i's fields start in fields_
  // The fields each record sets, one after another: a tag byte, then a
  // length-prefixed text, a count of length-prefixed texts, or a number.
  std::string fields_;
};

}  // namespace siteagent::model
