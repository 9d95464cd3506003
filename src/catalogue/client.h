// The client of the media API's model catalogue: public (no sign-in), fetched with one GET and checked
// in full before anything of it is returned.
#pragma once

#include <string>
#include <string_view>

#include "api/exchange.h"
#include "config/config.h"
#include "contracts/error.h"
#include "json/document.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http.h"

namespace kelto::catalogue {

// 1 to 200 bytes of A–Z, a–z, 0–9, "-", "." and "_", and neither "." nor "..".
bool validModelID(std::string_view id);

// The catalogue as the record to print, members in their documented order: parameter schemas as
// generic objects (a repeated name keeps its last value, names sorted, numbers through a double).
// UPSTREAM_INVALID for anything that breaks the catalogue's rules.
Result<json::Value> DecodeCatalogue(std::string_view data);
// The same for one model's record.
Result<json::Value> DecodeModel(std::string_view data);

class Client {
 public:
  // The catalogue below the media API's base URL, cfg.apiUrl.
  Client(const config::Public& cfg, const platform::Lookup& lookup);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole catalogue, checked (DecodeCatalogue), or the catalogue's error.
  Result<json::Value> List(const platform::Context& ctx) const;
  // One model, `id` being a valid model id, checked (DecodeModel).
  Result<json::Value> Describe(const platform::Context& ctx, std::string_view id) const;

 private:
  // The raw text of the answer's `data` to a GET of `path`.
  Result<std::string> get(const platform::Context& ctx, std::string_view path) const;

  platform::HttpClient http_;
  platform::Clock clock_;
  api::Exchange exchange_;
};

}  // namespace kelto::catalogue
