// Includes the header that KELTO_HEADER_WITHOUT_STREAMS names with <iostream> left out of it. Boost
// 1.81's cpp_int.hpp and URL sources include <iostream> where the stream classes would do, and every
// translation unit that includes it constructs the standard streams at start-up, which (the C++
// runtime being linked in) sets up every locale facet: a fifth of the time a start takes. kelto writes
// through its own console layer and never uses the standard stream objects.
//
// No include guard: each use includes the header it names.
#include <istream>
#include <ostream>

#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#include KELTO_HEADER_WITHOUT_STREAMS
#undef _GLIBCXX_IOSTREAM
#else
#include KELTO_HEADER_WITHOUT_STREAMS
#endif
#undef KELTO_HEADER_WITHOUT_STREAMS
