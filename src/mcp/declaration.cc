#include "mcp/declaration.h"

namespace kelto::mcp {

ValueKind valueKind(const command::Option& o) {
  if (!o.takesValue) return ValueKind::Flag;
  // Until the declarations carry the kind of each value, the options' names tell it.
  const std::string_view n = o.name;
  if (n == "--input") return ValueKind::JsonFile;
  if (n == "--options") return ValueKind::Json;
  if (n == "--file") return ValueKind::File;
  if (n == "--output") return ValueKind::Output;
  if (n == "--timeout") return ValueKind::Duration;
  if (n == "--limit" || n == "--generation" || n == "--expected-generation") return ValueKind::Integer;
  return ValueKind::Text;
}

std::string_view placeholder(const command::Option&) {
  return {};
}

std::string_view summary(const command::Subcommand&) {
  return {};
}

}  // namespace kelto::mcp
