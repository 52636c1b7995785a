// Boost.URL's compiled part, built once into this library (Debian ships no
// separate Boost.URL library).
#include <boost/url/src.hpp>  // IWYU pragma: keep
