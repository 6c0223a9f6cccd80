/*
 * Stores website records compactly: push_back encodes each record's non-default fields as tagged
 * entries appended to one byte string, keeping the id and the start offset in parallel deques, and
 * operator[] decodes the bytes between one offset and the next back into a WebsiteConfig. Texts
 * carry a varint length, lists a varint count, and numbers are zigzag-mapped before being written
 * as varints. Fields left empty, zero or false write nothing and decode to their defaults. Slice
 * builds a new list by decoding and re-encoding a range.
 */
#include "model/website_list.h"

#include <limits>
#include <string_view>

namespace siteagent::model {

namespace {

// The tags of the fields a record sets; the id is kept apart.
enum Tag : unsigned char {
  kServerNames = 1,
  kPorts,
  kUpstreams,
  kCertFilename,
  kKeyFilename,
  kRateLimitEnabled,  // no value: set means true
  kRateLimitRPS,
  kRateLimitBurst,
  kRateLimitAction,
  kChallengeEnabled,  // no value: set means true
};

// Seven bits per byte, lowest first, with the high bit set on every byte but the last; 300 becomes
// 0xAC then 0x02.
void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Stops at the first byte below 0x80 and assumes the bytes were written by PutVarint.
uint64_t GetVarint(std::string_view in, size_t* pos) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    // pos moves past each byte read, so on return it points at the next entry.
    const auto byte = static_cast<unsigned char>(in[(*pos)++]);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return v;
  }
}

void PutText(std::string_view text, std::string* out) {
  PutVarint(text.size(), out);
  out->append(text);
}

std::string GetText(std::string_view in, size_t* pos) {
  const size_t n = GetVarint(in, pos);
  std::string text(in.substr(*pos, n));
  *pos += n;
  return text;
}

// An empty list writes nothing and so decodes as empty, while a list of one empty text still
// writes its tag, a count of 1 and a length of 0.
void PutTexts(Tag tag, const std::vector<std::string>& texts, std::string* out) {
  if (texts.empty()) return;
  out->push_back(static_cast<char>(tag));
  PutVarint(texts.size(), out);
  for (const std::string& text : texts) PutText(text, out);
}

void PutString(Tag tag, const std::string& text, std::string* out) {
  if (text.empty()) return;
  out->push_back(static_cast<char>(tag));
  PutText(text, out);
}

// Zero writes nothing, matching the default. The zigzag maps 0, -1, 1, -2, 2 to 0, 1, 2, 3, 4, and
// INT64_MIN to the largest uint64, which takes ten varint bytes.
void PutNumber(Tag tag, int64_t v, std::string* out) {
  if (v == 0) return;
  out->push_back(static_cast<char>(tag));
  // Zigzag: small negative numbers stay short.
  PutVarint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63), out);
}

// Undoes the zigzag: ~(z & 1) + 1 is all ones when z is odd and 0 when it is even, so 5 gives 2
// XOR all ones, which is -3.
int64_t GetNumber(std::string_view in, size_t* pos) {
  const uint64_t z = GetVarint(in, pos);
  return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

}  // namespace

WebsiteList::WebsiteList(std::initializer_list<WebsiteConfig> records) {
  for (const WebsiteConfig& record : records) push_back(record).IgnoreError();
}

WebsiteList::WebsiteList(const std::vector<WebsiteConfig>& records) {
  for (const WebsiteConfig& record : records) push_back(record).IgnoreError();
}

errors::Error WebsiteList::push_back(const WebsiteConfig& record) {
  // begin is both this record's offset and, on failure, the length fields_ is cut back to.
  const size_t begin = fields_.size();
  PutTexts(kServerNames, record.ServerNames, &fields_);
  PutTexts(kPorts, record.Ports, &fields_);
  PutTexts(kUpstreams, record.Upstreams, &fields_);
  PutString(kCertFilename, record.CertFilename, &fields_);
  PutString(kKeyFilename, record.KeyFilename, &fields_);
  if (record.RateLimitEnabled) fields_.push_back(static_cast<char>(kRateLimitEnabled));
  PutNumber(kRateLimitRPS, record.RateLimitRPS, &fields_);
  PutNumber(kRateLimitBurst, record.RateLimitBurst, &fields_);
  PutString(kRateLimitAction, record.RateLimitAction, &fields_);
  if (record.ChallengeEnabled) fields_.push_back(static_cast<char>(kChallengeEnabled));
  // Offsets are uint32, so fields_ must stay within that range for the next record's offset to
  // fit; on failure ids_ and offsets_ are untouched, so the record is dropped whole.
  if (fields_.size() > std::numeric_limits<uint32_t>::max()) {
    fields_.resize(begin);
    return errors::New("too many website records: their fields pass 4 GiB");
  }
  // The id and offset are added only once the fields fit, keeping ids_ and offsets_ the same
  // length.
  ids_.push_back(record.Id);
  offsets_.push_back(static_cast<uint32_t>(begin));
  return {};
}

void WebsiteList::clear() {
  // The three are cleared together because offsets index into fields_ and pair with ids_ by
  // position.
  ids_.clear();
  offsets_.clear();
  fields_.clear();
}

WebsiteConfig WebsiteList::operator[](size_t i) const {
  WebsiteConfig out;
  out.Id = ids_[i];
  const std::string_view in = fields_;
  size_t pos = offsets_[i];
  // A record ends where the next one starts, or at the end of fields_ for the last; a record with
  // only an id has pos equal to end and decodes to defaults plus its id.
  const size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : fields_.size();
  while (pos < end) {
    // Entries decode in whatever order they appear, though push_back writes them in tag order.
    const auto tag = static_cast<Tag>(in[pos++]);
    switch (tag) {
      case kServerNames:
      case kPorts:
      case kUpstreams: {
        std::vector<std::string>& texts =
            tag == kServerNames ? out.ServerNames : (tag == kPorts ? out.Ports : out.Upstreams);
        // The count comes first, the vector is sized to it, and each text is then filled in place.
        texts.resize(GetVarint(in, &pos));
        for (std::string& text : texts) text = GetText(in, &pos);
        break;
      }
      case kCertFilename:
        out.CertFilename = GetText(in, &pos);
        break;
      case kKeyFilename:
        out.KeyFilename = GetText(in, &pos);
        break;
      case kRateLimitEnabled:
        out.RateLimitEnabled = true;
        break;
      case kRateLimitRPS:
        out.RateLimitRPS = GetNumber(in, &pos);
        break;
      case kRateLimitBurst:
        out.RateLimitBurst = GetNumber(in, &pos);
        break;
      case kRateLimitAction:
        out.RateLimitAction = GetText(in, &pos);
        break;
      case kChallengeEnabled:
        out.ChallengeEnabled = true;
        break;
    }
  }
  return out;
}

WebsiteList WebsiteList::Slice(size_t begin, size_t end) const {
  WebsiteList out;
  // Each record is decoded and encoded again instead of its bytes being copied, so offsets in the
  // new list start from zero.
  for (size_t i = begin; i < end; ++i) out.push_back((*this)[i]).IgnoreError();
  return out;
}

}  // namespace siteagent::model
