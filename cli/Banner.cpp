/*
 * Prints the fixed opening of a help text to the stream it is given, with the version built from
 * three constants.
 */
#include "cli/Banner.hpp"

namespace kv {

void printBanner(FILE* out) {
    std::fprintf(out, "Kelvorin One version %d.%d.%d\n", NODE_VERSION_MAJOR, NODE_VERSION_MINOR,
                 NODE_VERSION_REVISION);
    std::fprintf(out, "  Peer-to-peer virtual Ethernet networks over UDP.\n");
    std::fprintf(out, "  One program: the service, the identity tool and the query tool.\n");
    std::fprintf(out, "\n");
}

}  // namespace kv
