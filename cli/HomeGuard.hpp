#ifndef KV_CLI_HOMEGUARD_HPP
#define KV_CLI_HOMEGUARD_HPP

#include <cstdio>
#include <string>

namespace kv {

// The service's pid file, locked (flock, exclusive) for as long as this
// object holds it, so a second service on the same home can tell that the
// first is alive. The lock dies with the process, so a crash leaves no
// stale lock, only a stale file, which the next start simply takes over.
// In a home that cannot be written the lock is taken on the existing pid
// file (read only) or on the home directory itself, so a read-only home
// still has one service; write() then fails with the reason.
class PidFileLock {
public:
    explicit PidFileLock(const std::string& path);
    ~PidFileLock() { release(); }
    PidFileLock(const PidFileLock&) = delete;
    PidFileLock& operator=(const PidFileLock&) = delete;

    // Another live process holds the lock; otherPid() is what its file says.
    bool heldByOther() const { return heldByOther_; }
    const std::string& otherPid() const { return otherPid_; }

    // Replaces the file's content with the pid in decimal ("%ld", no
    // newline). False when the file could not be opened or written; the
    // reason is problem().
    bool write(long pid);
    const std::string& problem() const { return problem_; }

    // Deletes the file (if this object holds it) and drops the lock.
    void release();

private:
    std::string path_;
    int fd_ = -1;
    bool writable_ = false;  // fd_ is the pid file, open for writing
    bool heldByOther_ = false;
    std::string otherPid_;
    std::string problem_;
};

// Before a service starts on `homePath`: an "identity.secret" that is there
// but does not parse as a secret identity would make the engine generate a
// new identity over it. It is renamed to "identity.secret.damaged" (or
// ".damaged.N" when that exists) and both names are reported on `errors`.
// False, with the reason on `errors`, when it is damaged and cannot be
// moved; the service must not start then.
bool setDamagedIdentityAside(const char* argv0, const std::string& homePath, FILE* errors);

// After a fatal error, one line on `errors` naming the path and the
// system's reason when the home directory is what failed: missing, not a
// directory, not writable, or a directory where one of the service's files
// belongs. Nothing when the home looks usable.
void explainHomeProblem(const char* argv0, const std::string& homePath, FILE* errors);

}  // namespace kv

#endif
