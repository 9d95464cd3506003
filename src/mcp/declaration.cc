/*
 * Turns the value type an option declares into this module's own kind, and hands out views of its
 * placeholder and of a subcommand's summary.
 */
#include "mcp/declaration.h"

namespace kelto::mcp {

ValueKind valueKind(const command::Option& o) {
  using command::Value;
  switch (o.value) {
    case Value::None:
      return ValueKind::Flag;
    case Value::Text:
      return ValueKind::Text;
    case Value::Integer:
      return ValueKind::Integer;
    case Value::Duration:
      return ValueKind::Duration;
    case Value::File:
      return ValueKind::File;
    case Value::JsonFile:
      return ValueKind::JsonFile;
    case Value::Json:
      return ValueKind::Json;
    case Value::Output:
      return ValueKind::Output;
  }
  // Only a value outside the cases above gets here, and it counts as plain text.
  return ValueKind::Text;
}

std::string_view placeholder(const command::Option& o) {
  return o.placeholder;
}

std::string_view summary(const command::Subcommand& s) {
  return s.summary;
}

}  // namespace kelto::mcp
