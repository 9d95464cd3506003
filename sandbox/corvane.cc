/*
 * Adds nothing to the service, so both parameters stay unnamed.
 */
#include "corvane.h"

namespace kelto::sandbox {

void addCorvane(Service&, State&) {}

}  // namespace kelto::sandbox
