// `quotes create`: the request read and checked in full on this side, then priced by the media API.
#pragma once

#include <string>
#include <string_view>

#include "command/group.h"
#include "command/invocation.h"
#include "command/output.h"
#include "contracts/amount.h"
#include "contracts/error.h"
#include "contracts/quote.h"

namespace kelto::command {

// The model whose quotes are personal-voice synthesis.
inline constexpr std::string_view kVoiceModel = "seed-icl-2.0";

// An option value that names a JSON text: "@" + path reads the file (at most 262,144 bytes), anything
// else is the text itself. INPUT_INVALID when the file cannot be opened, read, or is too large.
Result<std::string> readQuoteJSON(std::string_view value);

// Reads the arguments of `quotes create` into a checked request: the complete request from
// "--input @file", or one built from the other options. USAGE_ERROR for conflicting options or
// malformed values, INPUT_INVALID for an unreadable file or a request that breaks the input rules. Has
// no effect beyond reading the files it names.
Result<contracts::QuoteCreateRequest> quoteArguments(const Arguments& args);

// The input rules of a quote request, plus the personal-voice pairing: a voice only with the voice
// model, and the voice model only with the user's own voice.
Result<contracts::QuoteCreateRequest> decodeCommandQuote(std::string_view bytes);

// Prints a quote: the record (as the envelope with `json`), or the personal-voice text for the voice
// model without `json`. 0, or 1 when writing failed.
int emitQuote(const Printer& print, const contracts::Quote& quote);

// Asks the media API to price the request and prints the quote; returns the exit status.
int runQuotes(const Invocation& inv, const contracts::QuoteCreateRequest& request);

}  // namespace kelto::command
