// Boost.URL is header-only when its sources are compiled once into the program: here.
#include <boost/url/src.hpp>
