#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Utils.hpp"
#include "engine/NodeEngine.hpp"
#include "host/OsUtils.hpp"
#include "host/Log.hpp"
#include "host/ServiceHost.hpp"
#include "vnet/Network.hpp"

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

// The reason of the last write that failed on this thread, for the caller
// that has to report it (the engine's own interface only says "failed").
thread_local std::string lastWriteFailure;

// True for "<anything>.tmp<digits>_<digits>", the temporaries of
// OsUtils::writeFile.
bool isTemporaryName(const std::string& name) {
    const size_t mark = name.rfind(".tmp");
    if (mark == std::string::npos || mark == 0) return false;
    size_t i = mark + 4;
    const size_t pidStart = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i == pidStart || i >= name.size() || name[i] != '_') return false;
    const size_t sequenceStart = ++i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    return i > sequenceStart && i == name.size();
}

// Removes temporaries in dir and, to the given depth, its subdirectories.
void removeTemporariesIn(const std::string& dir, unsigned depth) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> doomed, subdirectories;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) subdirectories.push_back(path);
        else if (S_ISREG(st.st_mode) && isTemporaryName(name)) doomed.push_back(path);
    }
    ::closedir(d);
    for (const std::string& p : doomed) ::unlink(p.c_str());
    if (depth > 0)
        for (const std::string& p : subdirectories) removeTemporariesIn(p, depth - 1);
}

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
    if (!written) {
        lastWriteFailure = std::string(name) + ": " + std::strerror(errno);
        Log::write(LOG_LEVEL_ERROR, "unable to write %s", lastWriteFailure.c_str());
        return -1;
    }
    if (secure) OsUtils::lockDownFile(path, false);
    return 0;
}

std::string ServiceHost::joinNetworkStored(uint64_t nwid) {
    char name[64];
    std::snprintf(name, sizeof(name), "networks.d/%.16llx.conf", static_cast<unsigned long long>(nwid));
    // Joined before: the join changes nothing and writes nothing.
    if (engine_->network(nwid)) return std::string();
    const std::string path = dataStorePath(name);
    lastWriteFailure.clear();
    engine_->joinNetwork(nwid);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return std::string();
    // Not kept half-done: a join that would be gone after a restart is
    // undone now, and the client is told why.
    std::string reason = lastWriteFailure.empty() ? std::string(name) + ": not stored" : lastWriteFailure;
    engine_->leaveNetwork(nwid);
    return "unable to store the network: " + reason;
}

void ServiceHost::removeStaleTemporaries() const {
    // The data store's objects lie at most two levels below the home.
    removeTemporariesIn(homePath_, 2);
}

std::string ServiceHost::identityReadFailure() const {
    const std::string path = homePath_ + "/identity.secret";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        return "identity.secret could not be read: " + std::string(std::strerror(errno));
    }
    char block[4096];
    ssize_t n;
    while ((n = ::read(fd, block, sizeof(block))) > 0) {
    }
    const int cause = errno;
    Utils::wipe(block, sizeof(block));
    ::close(fd);
    if (n < 0) return "identity.secret could not be read: " + std::string(std::strerror(cause));
    return std::string();
}

}  // namespace kv
