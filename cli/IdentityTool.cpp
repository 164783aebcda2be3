#include "cli/IdentityTool.hpp"

#include <cstdio>

namespace kv {

int runIdentityTool(int, char**) {
    std::fprintf(stderr, "the identity tool is not built yet\n");
    return 1;
}

}  // namespace kv
