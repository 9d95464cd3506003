// Boost.URL compiled into the program rather than loaded as one more shared library at every start.
#define KELTO_HEADER_WITHOUT_STREAMS <boost/url/src.hpp>
#include "contracts/include_without_streams.h"
