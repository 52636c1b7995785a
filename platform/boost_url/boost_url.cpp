// Boost.URL's compiled part, built once for the whole tree (Debian ships no
// separate Boost.URL library): every library that parses URLs with Boost.URL
// links this one, so two of them in one program never define it twice.
#include <boost/url/src.hpp>  // IWYU pragma: keep
