#ifndef KV_CLI_BANNER_HPP
#define KV_CLI_BANNER_HPP

#include <cstdio>

#include "core/Version.hpp"

namespace kv {

// The four lines that open the help texts of the service, the identity tool
// and the query tool: "Kelvorin One version 1.1.0", two lines about the
// program, and an empty line.
void printBanner(FILE* out);

}  // namespace kv

#endif
