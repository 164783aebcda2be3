#include "cli/Launcher.hpp"

#include <cstdio>

namespace kv {

int launcherMain(int, char**) {
    std::printf("1.1.0\n");
    return 0;
}

}  // namespace kv
