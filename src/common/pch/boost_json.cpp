// Boost.JSON's compiled part, for targets without a compiled Boost.JSON
// (cross builds, the router): built once here from its single source include.
#include <boost/json/src.hpp>
