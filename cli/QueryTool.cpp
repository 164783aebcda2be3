#include "cli/QueryTool.hpp"

#include <cstdio>

namespace kv {

int runQueryTool(int, char**) {
    std::fprintf(stderr, "the query tool is not built yet\n");
    return 1;
}

}  // namespace kv
