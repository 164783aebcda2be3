#ifndef KV_CLI_BANNER_HPP
#define KV_CLI_BANNER_HPP

#include <cstdio>

namespace kv {

// The program's version, as printed by "-v" and in every help text.
constexpr int PROGRAM_VERSION_MAJOR = 1;
constexpr int PROGRAM_VERSION_MINOR = 1;
constexpr int PROGRAM_VERSION_REVISION = 0;

// The four lines that open the help texts of the service, the identity tool
// and the query tool: "Kelvorin One version 1.1.0", two lines about the
// program, and an empty line.
void printBanner(FILE* out);

}  // namespace kv

#endif
