/*
 * Builds the manual page as one string, section by section. Fixed prose is already written in roff
 * markup, while the version, tool names, descriptions and flags pass through roff() first. The
 * TOOLS section walks allTools(), the same table that settingsFor filters for the server, so a
 * tool added there appears on the page with no further edit.
 */
#include "mcp/manual.h"

#include "mcp/tools.h"

namespace kelto::mcp {

namespace {

// Text safe in a man(7) line: backslashes doubled, a leading "." or "'" guarded.
std::string roff(std::string_view text) {
  // Escaping works byte by byte, and UTF-8 sequences pass unchanged because their bytes never
  // equal an ASCII backslash or hyphen. For example a-b\c becomes a\-b\ec.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // Done after the loop, since the added backslash would otherwise be escaped itself. Without the
  // guard, a text such as .conf at the start of a line would be read as a request and vanish; it
  // becomes \&.conf, where \& prints nothing.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Lists the annotations that hold, in a fixed order, as in "destructive, paid"; the result is
// empty when none does, which lets manPage leave out the parentheses.
std::string flags(const Tool& t) {
  std::string out;
  const auto add = [&](bool on, std::string_view word) {
    if (!on) return;
    if (!out.empty()) out += ", ";
    out += word;
  };
  add(t.readOnly, "read-only");
  add(t.destructive, "destructive");
  add(t.role == Role::Paid, "paid");
  add(t.uploads, "uploads");
  add(t.changesSignIn, "changes the sign-in");
  return out;
}

}  // namespace

std::string manPage(std::string_view version) {
  std::string p;
  // The date field is left empty, so the output depends only on the version and the tool table.
  // The quotes keep a field with spaces together as one argument.
  p += ".TH KELTO\\-MCP 1 \"\" \"kelto-mcp " + roff(version) + "\" \"User Commands\"\n";
  p += ".SH NAME\nkelto\\-mcp \\- kelto's commands as Model Context Protocol tools for agents\n";
  p += ".SH SYNOPSIS\n.B kelto\\-mcp\n[\\fB\\-\\-max\\-points\\-per\\-task\\fR \\fIN\\fR] "
       "[\\fB\\-\\-max\\-points\\-total\\fR \\fIN\\fR] [\\fB\\-\\-root\\fR \\fIDIR\\fR]... "
       "[\\fB\\-\\-read\\-only\\fR] [\\fB\\-\\-tools\\fR \\fINAME\\fR,...]\n";
  p += ".SH DESCRIPTION\n"
       "Serves MCP on standard input and output: one JSON\\-RPC 2.0 message per line, nothing but MCP "
       "messages on standard output, its own diagnostics on standard error; the end of standard input ends "
       "it. It speaks the stateless revision 2026\\-07\\-28 (server/discover, the version and the client's "
       "capabilities in each request) and the initialize handshake of 2025\\-11\\-25 and 2025\\-06\\-18. "
       "Starting it contacts nothing and prompts nothing.\n.PP\n"
       "Each tool call runs \\fBkelto\\fR(1) with \\fB\\-\\-json\\fR as a child process: the kelto beside "
       "kelto\\-mcp, or the one installed with it, never one found on PATH. Every check, lock, idempotency "
       "rule and exact amount of the command line holds unchanged; the result's structuredContent is kelto's "
       "envelope.\n.PP\n"
       "Money is spent only through a quote this server made (quotes_create, voices_training_quote), under "
       "both caps; without them every paid tool answers SPENDING_NOT_ALLOWED. The idempotency key, when the "
       "model gives none, is derived from the quote, so a repeated call never creates a second task. Where "
       "the client offers form elicitation the person is asked to accept the exact price first.\n";
  p += ".SH OPTIONS\n"
       ".TP\n\\fB\\-\\-max\\-points\\-per\\-task\\fR \\fIN\\fR\nThe most one paid call may spend, in points "
       "(a decimal number, compared exactly with the quote's price).\n"
       ".TP\n\\fB\\-\\-max\\-points\\-total\\fR \\fIN\\fR\nThe most this run of the server may submit, in "
       "points. Paid tools answer an error unless both caps are given; the model cannot change them.\n"
       ".TP\n\\fB\\-\\-root\\fR \\fIDIR\\fR\nA directory files may be read from and written to; repeatable. "
       "Paths are resolved, links included, before the check; without a root no file is read or written.\n"
       ".TP\n\\fB\\-\\-read\\-only\\fR\nList no paid, destructive, uploading or sign\\-in\\-changing tool.\n"
       ".TP\n\\fB\\-\\-tools\\fR \\fINAME\\fR,...\nList only the tools named.\n"
       ".TP\n\\fB\\-\\-help\\fR, \\fB\\-\\-version\\fR\nPrint the usage or the version and exit.\n";
  // The .nf and .fi requests turn line filling off and on again, so the JSON example keeps its
  // line breaks and indentation.
  p += ".SH HOST CONFIGURATION\nA host starts the server with its command and arguments, for example:\n"
       ".PP\n.nf\n{\"command\": \"kelto\\-mcp\",\n \"args\": [\"\\-\\-max\\-points\\-per\\-task\", \"200\", "
       "\"\\-\\-max\\-points\\-total\", \"1000\",\n          \"\\-\\-root\", \"/home/me/media\"]}\n.fi\n";
  p += ".SH TOOLS\nOne per kelto subcommand, named group_subcommand:\n";
  for (const Tool& t : allTools()) {
    // The name follows .B on its line, but the description opens a new one, which is where the
    // leading guard of roff() matters.
    p += ".TP\n.B " + roff(t.name) + "\n" + roff(t.description);
    const std::string f = flags(t);
    if (!f.empty()) p += " (" + roff(f) + ")";
    p += "\n";
  }
  p += ".SH FILES\n.TP\n.I $XDG_CONFIG_HOME/kelto/mcp/quotes\n"
       "The quotes this server made, owner\\-only; each is honoured only until it expires.\n"
       ".TP\n.I $XDG_CONFIG_HOME/kelto/mcp/staging\nThe JSON documents handed to kelto, removed after each "
       "call.\n";
  p += ".SH SEE ALSO\n\\fBkelto\\fR(1)\n";
  return p;
}

}  // namespace kelto::mcp
