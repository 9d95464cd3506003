// The auth commands: login, status, logout.
#pragma once

#include <string_view>

#include "auth/manager.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/http.h"

namespace kelto::command {

// Builds the client, vault and session manager for one command and runs it.
int authWiring(const platform::Context& ctx, std::string_view subcommand, const config::Public& cfg,
               const platform::Lookup& lookup, platform::Output& out, platform::Output& err, bool json);

int runAuth(const platform::Context& ctx, std::string_view subcommand, auth::Manager& manager,
            platform::Output& out, platform::Output& err, bool json);

}  // namespace kelto::command
