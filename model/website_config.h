// WebsiteConfig: the JSON record of one website, and its decoders. Keys match
// exactly or else regardless of letter case (the later of two keys that map
// to one field wins); the value of an unknown key is skipped whatever it
// holds; null and missing keys leave zero values (a null record is a zero
// record); a value of the wrong type fails the whole decode. Odd text does
// not: invalid UTF-8 bytes and lone surrogate escapes in any string become
// U+FFFD. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace siteagent::model {

class WebsiteList;  // website_list.h

struct WebsiteConfig {
  int64_t Id = 0;                        // "id"
  std::vector<std::string> ServerNames;  // "server_names"
  std::vector<std::string> Ports;        // "ports"
  std::vector<std::string> Upstreams;    // "upstreams"
  std::string CertFilename;              // "cert_filename"
  std::string KeyFilename;               // "key_filename"
  bool RateLimitEnabled = false;         // "rate_limit_enabled"
  int64_t RateLimitRPS = 0;              // "rate_limit_rps"
  int64_t RateLimitBurst = 0;            // "rate_limit_burst"
  std::string RateLimitAction;           // "rate_limit_action"
  bool ChallengeEnabled = false;         // "challenge_enabled"

  bool operator==(const WebsiteConfig&) const = default;
};

// One JSON object into *out. On error *out is left unspecified.
errors::Error DecodeWebsiteConfig(std::string_view json, WebsiteConfig* out);

// A JSON array of objects (null gives an empty list).
errors::Error DecodeWebsiteConfigList(std::string_view json, WebsiteList* out);
errors::Error DecodeWebsiteConfigList(std::string_view json, std::vector<WebsiteConfig>* out);

// A JSON array of unsigned 64-bit integers (null gives an empty list).
errors::Error DecodeIdList(std::string_view json, std::vector<uint64_t>* out);

}  // namespace siteagent::model
