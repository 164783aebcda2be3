/*
 * Wraps the system calls for files, directories, the clock and name lookup. Every write function
 * ends in replaceFile, which builds the new content in a temporary beside the target and renames
 * it over, so a reader opening the path gets the old file or the new one, not a mix. System call
 * failures come back as false or as an empty list, while running out of memory may still throw.
 * The only state shared between calls is the counter for temporary names.
 */
#include "host/OsUtils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

namespace kv {

namespace {

// Distinguishes temporaries of concurrent writers in one process; the pid in
// the name separates processes.
std::atomic<unsigned> tempSequence{0};

// write() may take fewer bytes than asked, so the loop goes on from where it stopped; a call
// interrupted by a signal before writing anything is repeated.
bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", the directory a relative name is
// resolved in.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes a finished rename durable. Best effort: some file systems refuse to
// sync a directory, and the rename itself has already taken effect.
void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// The order matters: mode, data, fsync, then rename. Renaming before the data is synced could
// leave the final name on an empty or partial file after a crash. The temporary sits in the
// target's directory because rename() cannot cross file systems.
bool replaceFile(const std::string& path, const void* data, size_t length, bool secret) {
    // A plain rewrite keeps the mode of the file it replaces, as rewriting in
    // place would; the temporary starts at 0600 until it has that mode.
    bool keepMode = false;
    mode_t keptMode = 0;
    struct stat st;
    if (!secret && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        keepMode = true;
        // Keeps the permission, set-id and sticky bits and drops the file type.
        keptMode = st.st_mode & 07777;
    }
    // A new plain file gets 0666 less the umask, as an ordinary create would.
    const mode_t createMode = (secret || keepMode) ? 0600 : 0666;

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = path + ".tmp" + std::to_string(long(::getpid())) + "_" +
               std::to_string(tempSequence.fetch_add(1, std::memory_order_relaxed));
        // O_EXCL refuses a name that exists, such as one left by an earlier process with the same
        // pid. Each retry takes the next sequence number; any other error ends the attempt at
        // once.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = true;
    if (secret)
        ok = ::fchmod(fd, 0600) == 0;  // exactly 0600, whatever the umask
    else if (keepMode)
        ok = ::fchmod(fd, keptMode) == 0;
    ok = ok && writeAll(fd, static_cast<const unsigned char*>(data), length);
    ok = ok && ::fsync(fd) == 0;
    // close() stands first so that it runs even after a failed step; its own error counts too, as
    // it can report a failed write.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int cause = errno;  // the caller reports why, not the clean-up's result
        ::unlink(temp.c_str());
        errno = cause;
        return false;
    }
    syncDirectory(directoryOf(path));
    return true;
}

}  // namespace

std::string OsUtils::defaultHomePath() { return "/var/lib/kelvorin-one"; }

uint64_t OsUtils::monotonicMicros() {
    using namespace std::chrono;
    // The steady clock does not follow changes of the wall clock, so only differences between two
    // readings mean anything.
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

std::vector<std::string> OsUtils::listDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    // A directory that cannot be opened looks the same to the caller as an empty one.
    if (!d) return names;
    // Growing the list can throw, and the directory handle has no owner that would close it.
    try {
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (e->d_type == DT_DIR) continue;
            names.push_back(e->d_name);
        }
    } catch (...) {
        ::closedir(d);
        throw;
    }
    ::closedir(d);
    return names;
}

void OsUtils::lockDownFile(const std::string& path, bool isDirectory) {
    (void)::chmod(path.c_str(), isDirectory ? 0700 : 0600);
}

// Appends to output rather than replacing it. On a read error or an exception, output is cut back
// to the length it came with.
bool OsUtils::readFile(const std::string& path, std::string& output) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const size_t originalSize = output.size();
    char block[1024];
    try {
        for (;;) {
            const size_t n = std::fread(block, 1, sizeof(block), f);
            if (n == 0) break;
            output.append(block, n);
        }
    } catch (...) {
        std::fclose(f);
        output.resize(originalSize);
        throw;
    }
    // fread() returns 0 both at the end of the file and on an error; ferror() tells them apart and
    // has to be asked before the stream is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        output.resize(originalSize);
        return false;
    }
    return true;
}

bool OsUtils::writeFile(const std::string& path, const void* data, size_t length) {
    return replaceFile(path, data, length, false);
}

bool OsUtils::writeFile(const std::string& path, const std::string& data) {
    return replaceFile(path, data.data(), data.size(), false);
}

// Unlike writeFile, this does not carry over the mode of the file it replaces: one that was 0644
// ends up 0600.
bool OsUtils::writeSecretFile(const std::string& path, const void* data, size_t length) {
    return replaceFile(path, data, length, true);
}

bool OsUtils::writeSecretFile(const std::string& path, const std::string& data) {
    return replaceFile(path, data.data(), data.size(), true);
}

// Blocks until the lookup ends. A failed lookup and a name without IPv4 or IPv6 addresses both
// give an empty list.
std::vector<InetAddress> OsUtils::resolve(const std::string& hostName) {
    std::vector<InetAddress> found;
    struct addrinfo* results = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, nullptr, &results) != 0 || !results) return found;
    try {
        for (const struct addrinfo* r = results; r; r = r->ai_next) {
            if (!r->ai_addr || (r->ai_family != AF_INET && r->ai_family != AF_INET6)) continue;
            const InetAddress a(r->ai_addr);
            if (a.isNil()) continue;
            bool seen = false;
            // Without hints, getaddrinfo() can list the same address once per socket type, so
            // repeats are dropped here.
            for (const InetAddress& b : found) {
                if (a.ipsEqual(b)) {
                    seen = true;
                    break;
                }
            }
            if (!seen) found.push_back(a);
        }
    } catch (const std::bad_alloc&) {
        // Keep what was taken so far; the caller gets a shorter list.
    }
    ::freeaddrinfo(results);
    // The lookup may return addresses in a different order each time; sorting gives the same set
    // the same order.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace kv
