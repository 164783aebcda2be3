#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "host/OsUtils.hpp"
#include "host/ServiceHost.hpp"

// The data store: the engine's named objects as files below the home
// directory. Every write replaces the file whole (temporary file, sync,
// rename), so a crash or a full disk never leaves a torn identity, World or
// peer list behind; secure objects are 0600 from their first byte.
namespace kv {

std::string ServiceHost::dataStorePath(const char* name) const {
    if (!name || !*name) return std::string();
    std::string path = homePath_ + "/";
    char previous = 0;
    for (const char* p = name; *p; ++p) {
        if (*p == '.' && previous == '.') return std::string();
        if (*p == '/') {
            ::mkdir(path.c_str(), 0755);  // exists already, or the open below fails
            path.push_back('/');
        } else {
            path.push_back(*p);
        }
        previous = *p;
    }
    return path;
}

long ServiceHost::stateGet(const char* name, void* buf, unsigned long bufSize, unsigned long offset,
                           unsigned long* totalSize) const {
    const std::string path = dataStorePath(name);
    if (path.empty()) return -2;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    long result = -2;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size >= 0 && std::fseek(f, long(offset), SEEK_SET) == 0) {
            if (totalSize) *totalSize = static_cast<unsigned long>(size);
            result = long(std::fread(buf, 1, bufSize, f));
        }
    }
    std::fclose(f);
    return result;
}

int ServiceHost::statePut(const char* name, const void* data, unsigned long len, bool secure) const {
    const std::string path = dataStorePath(name);
    if (path.empty()) return -2;
    if (!data) {
        ::unlink(path.c_str());
        return 0;
    }
    // An empty object is no object: the engine reads it back as absent.
    if (len == 0) {
        ::unlink(path.c_str());
        return -1;
    }
    const bool written = secure ? OsUtils::writeSecretFile(path, data, len) : OsUtils::writeFile(path, data, len);
    if (!written) return -1;
    if (secure) OsUtils::lockDownFile(path, false);
    return 0;
}

}  // namespace kv
