/*
 * Writes a value tree as JSON text by appending to one string. write() starts writeValue at level
 * 0, which calls itself for elements and members and sends strings and names through appendQuoted,
 * so both are escaped alike. formatDouble stands apart: it turns a double into number text, while
 * writeValue copies the text a number already holds.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "json/text.h"

namespace kelto::json {

// Broken UTF-8 becomes U+FFFD, one for each broken sequence, so the output is valid UTF-8 whatever
// s contains.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Step st = decodeUtf8(s, i);
      if (!st.ok) {
        out.append(kReplacement);
      } else if (st.cp == 0x2028 || st.cp == 0x2029) {
        // Line and paragraph separators end a line in JavaScript source.
        out.append(st.cp == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, st.len));
      }
      // A multi-byte sequence advances by its own length and must skip the single step at the end
      // of the loop.
      i += st.len;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
      case '>':
      case '&':
        // Escaped so that JSON embedded in HTML cannot open or close a tag.
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

// Two spaces per level, so level 2 starts the line with four.
void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Recursive, so stack use grows with the nesting depth of v. The level affects only the
// indentation.
void writeValue(std::string& out, const Value& v, const WriteOptions& options, int level) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out.append("null");
      return;
    case Value::Kind::Bool:
      out.append(v.asBool() ? "true" : "false");
      return;
    case Value::Kind::Number:
      out.append(v.text());
      return;
    case Value::Kind::String:
      appendQuoted(out, v.text());
      return;
    case Value::Kind::Array: {
      const auto& items = v.items();
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (options.indent) newline(out, level + 1);
        writeValue(out, items[i], options, level + 1);
      }
      // The closing bracket returns to the level of the container; an empty array stays [] on one
      // line.
      if (options.indent && !items.empty()) newline(out, level);
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      const auto& members = v.members();
      // Sorting pointers leaves the members of v in place and copies none of them.
      std::vector<const Member*> order;
      order.reserve(members.size());
      for (const Member& m : members) order.push_back(&m);
      if (options.sortMembers) {
        // The sort is stable, so members that share a name keep their relative order.
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->name < b->name; });
      }
      out.push_back('{');
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (options.indent) newline(out, level + 1);
        appendQuoted(out, order[i]->name);
        out.append(options.indent ? ": " : ":");
        writeValue(out, order[i]->value, options, level + 1);
      }
      if (options.indent && !order.empty()) newline(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string write(const Value& v, WriteOptions options) {
  std::string out;
  writeValue(out, v, options, 0);
  return out;
}

// Without a precision, to_chars gives the shortest digits that read back as the same double. NaN
// and the infinities have no JSON number and become null.
std::string formatDouble(double d) {
  if (!std::isfinite(d)) return "null";
  const double a = std::fabs(d);
  // Plain notation covers 1e-6 up to but not including 1e21: 0.000001 is written out, 1e21 becomes
  // 1e+21. Zero is excluded from the small-value test and so stays plain.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                       exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return "null";
  std::string out(buf, ptr);
  // A two-digit negative exponent loses its leading zero: 1e-07 is written 1e-7.
  const std::size_t n = out.size();
  // In 1e-07 the last four characters are e-07, and the 0 at n - 2 is removed. 1e-10 has a 1 there
  // and is left alone; positive exponents start at 21 and need no such step.
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

}  // namespace kelto::json
