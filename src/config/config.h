// The four public settings (no secret is ever one of them), resolved from options, environment and
// the user's configuration file, and the base-URL rule every service address must pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.h"
#include "platform/lookup.h"

namespace kelto::config {

// One part of the settings a command needs, checked on its own.
enum class Need {
  MediaApi,  // apiUrl
  SignIn,    // a well-formed appId, and corvaneUrl
};

struct Public {
  std::string apiUrl;
  std::string corvaneUrl;
  std::string appId;
  std::string qivNamespace;

  // Checks that the fields of `need` are present and well formed: CONFIG_MISSING naming every missing
  // one, CONFIG_INVALID for a malformed appId.
  Status Require(Need need) const;
};

// <user configuration directory>/kelto/config.json.
Result<std::string> DefaultPath(const platform::Lookup& lookup);

// Resolves the settings: option > environment variable > file. An empty path reads no file; a missing
// file reads as empty.
Result<Public> Load(const std::string& path, const Public& options, const platform::Lookup& lookup);

// An absolute https URL with a host and no credentials, query or fragment text; http only for the
// loopback hosts localhost, 127.0.0.1 and ::1.
bool ValidBaseURL(std::string_view text);

// The base URL with every trailing "/" removed from its path and `path` appended; the other parts stay
// as they are. nullopt when the base does not parse.
std::optional<std::string> JoinURL(std::string_view base, std::string_view path);

}  // namespace kelto::config
