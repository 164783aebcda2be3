#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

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

namespace {

// The engine reads an object in pieces, opening it once per piece. A file
// replaced between two pieces would hand it the head of one version and the
// tail of another, so the whole file is read at the first piece and the
// later pieces of the same object on the same thread come from that copy.
struct ReadSnapshot {
    std::string name;
    std::string data;
    void clear() {
        name.clear();
        std::string().swap(data);
    }
};
thread_local ReadSnapshot snapshot;

long servePiece(const char* name, void* buf, unsigned long bufSize, unsigned long offset,
                unsigned long* totalSize) {
    const std::string& data = snapshot.data;
    if (totalSize) *totalSize = static_cast<unsigned long>(data.size());
    if (offset >= data.size()) {
        snapshot.clear();
        return 0;
    }
    const size_t n = std::min<size_t>(bufSize, data.size() - offset);
    std::memcpy(buf, data.data() + offset, n);
    if (offset + n >= data.size()) snapshot.clear();
    else snapshot.name = name;
    return long(n);
}

}  // namespace

long ServiceHost::stateGet(const char* name, void* buf, unsigned long bufSize, unsigned long offset,
                           unsigned long* totalSize) const {
    const std::string path = dataStorePath(name);
    if (path.empty()) return -2;
    if (offset > 0 && !snapshot.name.empty() && snapshot.name == name)
        return servePiece(name, buf, bufSize, offset, totalSize);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    long result = -2;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size >= 0 && std::fseek(f, long(offset), SEEK_SET) == 0) {
            if (totalSize) *totalSize = static_cast<unsigned long>(size);
            if (offset == 0 && static_cast<unsigned long>(size) > bufSize) {
                // Several pieces to come: keep one consistent copy for them.
                std::string whole;
                char chunk[4096];
                size_t got;
                while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) whole.append(chunk, got);
                if (std::ferror(f) != 0) whole.clear();
                std::fclose(f);
                snapshot.data.swap(whole);
                return snapshot.data.empty() ? 0 : servePiece(name, buf, bufSize, 0, totalSize);
            }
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
