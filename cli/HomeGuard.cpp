#include "cli/HomeGuard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Identity.hpp"
#include "core/Utils.hpp"
#include "host/OsUtils.hpp"

namespace kv {

namespace {

// A lock taken on a file that its holder unlinked a moment before guards
// nothing; the open is retried on the name this many times.
constexpr int PID_LOCK_ATTEMPTS = 3;
constexpr int DAMAGED_NAME_ATTEMPTS = 100;
constexpr size_t PID_TEXT_MAX = 32;

// Compares device and inode, which together identify a file whatever its name. A name that is gone
// counts as different, so the caller opens it again.
bool sameFile(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads at most 32 bytes and does not check that they are digits. An empty file gives "unknown",
// as when the holder has its lock but has not written its pid yet.
std::string readPid(int fd) {
    char text[PID_TEXT_MAX + 1] = {};
    const ssize_t n = ::pread(fd, text, PID_TEXT_MAX, 0);
    std::string pid = n > 0 ? std::string(text, size_t(n)) : std::string();
    return pid.empty() ? std::string("unknown") : pid;
}

// The file to lock: the pid file itself, or, in a home that cannot be
// written, the existing pid file opened for reading, or else the home
// directory (a lock needs no write access). `lockPath` is what was opened.
int openLockTarget(const std::string& path, std::string& lockPath, std::string& problem) {
    lockPath = path;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 || (errno != EROFS && errno != EACCES && errno != EPERM)) {
        if (fd < 0) problem = std::strerror(errno);
        return fd;
    }
    problem = std::strerror(errno);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    const size_t slash = path.rfind('/');
    lockPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return ::open(lockPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

PidFileLock::PidFileLock(const std::string& path) : path_(path) {
    for (int attempt = 0; attempt < PID_LOCK_ATTEMPTS; ++attempt) {
        std::string lockPath;
        std::string openProblem;
        const int fd = openLockTarget(path, lockPath, openProblem);
        if (fd < 0) {
            problem_ = openProblem.empty() ? std::strerror(errno) : openProblem;
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                heldByOther_ = true;
                // A read-only pid file holds the pid of some earlier service.
                otherPid_ = lockPath == path && openProblem.empty() ? readPid(fd) : std::string("unknown");
            } else {
                problem_ = std::strerror(errno);
            }
            ::close(fd);
            return;
        }
        if (sameFile(fd, lockPath)) {
            fd_ = fd;
            writable_ = openProblem.empty();
            if (!writable_) problem_ = openProblem;
            return;
        }
        ::close(fd);
    }
    problem_ = "the file kept being replaced";
}

bool PidFileLock::write(long pid) {
    if (fd_ < 0 || !writable_) return false;
    const std::string text = std::to_string(pid);
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size())) {
        problem_ = std::strerror(errno);
        return false;
    }
    return true;
}

void PidFileLock::release() {
    if (fd_ < 0) return;
    // Unlinked while still locked, so no second service can lock the old
    // file in between and then lose its pid file to this unlink. A file
    // only read (a read-only home) is not this one's to remove.
    if (writable_) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

bool setDamagedIdentityAside(const char* argv0, const std::string& homePath, FILE* errors) {
    const std::string secretPath = homePath + "/identity.secret";
    std::string text;
    // A file that is missing, unreadable or empty is not treated as damaged, and the start goes
    // on.
    if (!OsUtils::readFile(secretPath, text) || text.empty()) return true;
    Identity id;
    // An identity that parses but has no private key counts as damaged too.
    const bool usable = id.fromString(text) && id.hasPrivateKey();
    // Done before either outcome returns, so the secret text does not linger in freed memory. The
    // string is not empty here, so &text[0] is valid.
    Utils::wipe(&text[0], text.size());
    if (usable) return true;

    std::string aside = secretPath + ".damaged";
    // Tries ".damaged", then ".damaged.1" up to ".damaged.99". The last name is not tested here;
    // if it is taken as well, link() fails and the start is refused.
    for (int n = 1; n < DAMAGED_NAME_ATTEMPTS && ::access(aside.c_str(), F_OK) == 0; ++n)
        aside = secretPath + ".damaged." + std::to_string(n);
    // link then unlink: an existing file of that name is never replaced.
    if (::link(secretPath.c_str(), aside.c_str()) != 0 || ::unlink(secretPath.c_str()) != 0) {
        std::fprintf(errors, "%s: fatal error: %s is not a secret identity and could not be moved aside to %s: %s\n",
                     argv0, secretPath.c_str(), aside.c_str(), std::strerror(errno));
        std::fprintf(errors, "%s: move or repair it by hand; it is left as it was\n", argv0);
        std::fflush(errors);
        return false;
    }
    std::fprintf(errors, "%s: %s is not a secret identity; moved it to %s and making a new identity\n", argv0,
                 secretPath.c_str(), aside.c_str());
    std::fflush(errors);
    return true;
}

void explainHomeProblem(const char* argv0, const std::string& homePath, FILE* errors) {
    struct stat st;
    if (::stat(homePath.c_str(), &st) != 0) {
        std::fprintf(errors, "%s: cannot use %s: %s\n", argv0, homePath.c_str(), std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        std::fprintf(errors, "%s: %s is not a directory\n", argv0, homePath.c_str());
    } else {
        // Creating a real file also catches a read-only file system, which the mode bits would not
        // show. The pid in the name and O_EXCL keep the probe from opening a file that already
        // exists.
        const std::string probe = homePath + "/.kelvorin-one-write-test." + std::to_string(long(::getpid()));
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(errors, "%s: cannot write in %s: %s\n", argv0, homePath.c_str(), std::strerror(errno));
        } else {
            ::close(fd);
            ::unlink(probe.c_str());
            // A writable home can still fail if one of these names is a directory; each one found
            // gets its own line.
            for (const char* name : {"authtoken.secret", "identity.secret", "identity.public", "kelvorin-one.port"}) {
                const std::string path = homePath + "/" + name;
                if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    std::fprintf(errors, "%s: %s is a directory, not a file\n", argv0, path.c_str());
            }
        }
    }
    std::fflush(errors);
}

}  // namespace kv
