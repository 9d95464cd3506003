// Boost.URL compiled into the program rather than loaded as one more shared library at every start.
#include <boost/url/src.hpp>
