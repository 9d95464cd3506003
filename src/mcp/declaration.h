// What kelto-mcp reads of a command declaration beyond its names: the kind of each option's value, its
// placeholder and the subcommand's summary. The tools' names, descriptions and schemas come from here
// and from nowhere else.
#pragma once

#include <string_view>

#include "command/group.h"

namespace kelto::mcp {

// The kind of an option's value, as the declaration gives it.
enum class ValueKind { Flag, Text, Integer, Duration, File, JsonFile, Json, Output };

ValueKind valueKind(const command::Option& o);
std::string_view placeholder(const command::Option& o);
std::string_view summary(const command::Subcommand& s);

}  // namespace kelto::mcp
