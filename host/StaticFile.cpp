#include "host/StaticFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace kv {

namespace {

// The canonical form of a path, or "" when it does not resolve.
std::string resolved(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return std::string();
    std::string out(r);
    std::free(r);
    return out;
}

}  // namespace

bool readStaticFile(const std::string& directory, const std::string& name, std::string& content) {
    const std::string base = resolved(directory);
    const std::string target = resolved(directory + "/" + name);
    if (base.empty() || target.size() <= base.size() + 1 || target.compare(0, base.size(), base) != 0 ||
        target[base.size()] != '/')
        return false;
    // The resolved path is opened without following links, so a link put
    // in place after the check is refused rather than followed.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    std::string data;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char block[4096];
    while (ok) {
        const ssize_t n = ::read(fd, block, sizeof(block));
        if (n == 0) break;
        if (n < 0) ok = false;
        else data.append(block, size_t(n));
    }
    ::close(fd);
    if (ok) content.swap(data);
    return ok;
}

}  // namespace kv
