// The text forms of identifiers, hashes and decimals in quote and task answers.
#pragma once

#include <string_view>

namespace kelto::tasks {

bool taskId(std::string_view s);    // "tsk_" + 32 lower-case hex
bool quoteId(std::string_view s);   // "quo_" + 32 lower-case hex
bool outputId(std::string_view s);  // "out_" + 32 lower-case hex
bool assetId(std::string_view s);   // "ast_" + 32 lower-case hex
// Idempotency key or consumption request id: 16 to 128 of A-Z a-z 0-9 _ . : -
bool idempotencyKey(std::string_view s);
// Rate id or billing event id: 1 to 200 of A-Z a-z 0-9 _ . : -
bool rateId(std::string_view s);
// Task or output error code: an upper-case letter, then up to 100 of A-Z 0-9 _
bool errorCode(std::string_view s);
// Price hash or request hash: 64 lower-case hex.
bool hash(std::string_view s);
// Decimal points or quantity: digits, optionally "." and 1 to 18 digits (callers add length limits).
bool decimal(std::string_view s);

}  // namespace kelto::tasks
