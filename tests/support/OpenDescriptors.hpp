#ifndef KV_TESTS_SUPPORT_OPENDESCRIPTORS_HPP
#define KV_TESTS_SUPPORT_OPENDESCRIPTORS_HPP

#include <dirent.h>

#include <cstddef>

namespace kv {
namespace testsupport {

// How many descriptors this process holds now (the directory listing's own
// included, the same in every count): two counts around a step show what it
// leaked.
inline size_t openDescriptorCount() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace testsupport
}  // namespace kv

#endif
