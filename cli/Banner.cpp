#include "cli/Banner.hpp"

namespace kv {

void printBanner(FILE* out) {
    std::fprintf(out, "Kelvorin One version %d.%d.%d\n", PROGRAM_VERSION_MAJOR, PROGRAM_VERSION_MINOR,
                 PROGRAM_VERSION_REVISION);
    std::fprintf(out, "  Peer-to-peer virtual Ethernet networks over UDP.\n");
    std::fprintf(out, "  One program: the service, the identity tool and the query tool.\n");
    std::fprintf(out, "\n");
}

}  // namespace kv
