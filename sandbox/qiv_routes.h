// The QIV file service's routes: the control requests kelto makes with its file-service grant (create
// an upload, read it, authorize and confirm parts, complete, poll the completion, abort) and the
// presigned byte targets that receive and deliver the bytes. Requests are checked as strictly as kelto
// checks the answers; bytes stream to and from disk and are never held whole.
#pragma once

#include <string_view>

#include "service.h"
#include "state.h"

namespace kelto::sandbox {

// The state must outlive the service.
void addQiv(Service& qiv, State& state);

// The object key rule: valid UTF-8 of 1 to 768 bytes without "\", control characters or DEL, whose
// "/"-separated segments are neither empty nor "." or "..".
bool validObjectKey(std::string_view key);

}  // namespace kelto::sandbox
