// The model catalogue: fetched without credentials and validated in full before anything is printed.
#pragma once

#include <string>
#include <string_view>

#include "contracts/error.h"
#include "json/document.h"
#include "platform/context.h"
#include "platform/lookup.h"

namespace kelto::command {

// 1 to 200 bytes of A–Z, a–z, 0–9, "-", "." and "_", and neither "." nor "..".
bool validModelID(std::string_view id);

// One unauthenticated GET of `path` below the media API's base URL; returns the raw text of the
// answer's `data`, or the catalogue's error.
Result<std::string> get(const platform::Context& ctx, const platform::Lookup& lookup,
                        std::string_view baseUrl, std::string_view path);

// Validates the catalogue ("list", or any other subcommand than "describe") or one model
// ("describe") and returns the record to print, members in their documented order.
Result<json::Value> modelResult(std::string_view subcommand, std::string_view data);

}  // namespace kelto::command
