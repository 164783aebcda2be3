#ifndef KV_HOST_HOSTNAMERESOLVER_HPP
#define KV_HOST_HOSTNAMERESOLVER_HPP

#include <memory>
#include <string>
#include <vector>

#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"

namespace kv {

// Resolves one host name in the background, since name resolution blocks.
// Each resolveNow() starts a job on a thread of its own; a newer request
// detaches the running job, whose result is then discarded, so a name
// server that hangs never holds up later results. Jobs outlive the
// resolver if they must and free themselves.
//
// Threads: every operation from any thread. Locks: the resolver's lock and
// one per job; a finishing job holds its own lock while it takes the
// resolver's, so detaching never waits for a job's lock while holding the
// resolver's.
class HostNameResolver {
public:
    using ResolveFunction = std::vector<InetAddress> (*)(const std::string& hostName);
    using Completion = void (*)(void* arg);

    // resolve defaults to OsUtils::resolve; tests pass their own. The
    // completion (may be null) runs on the job's thread after a result
    // that was kept.
    explicit HostNameResolver(const std::string& hostName, ResolveFunction resolve = nullptr,
                              Completion completion = nullptr, void* arg = nullptr);
    ~HostNameResolver();
    HostNameResolver(const HostNameResolver&) = delete;
    HostNameResolver& operator=(const HostNameResolver&) = delete;

    // Throws std::system_error when no thread can be started.
    void resolveNow();
    // The last result kept (a failed resolution gives an empty list).
    std::vector<InetAddress> addresses() const;
    bool isResolving() const;
    const std::string& hostName() const { return hostName_; }

private:
    struct Job;
    void detachRunning();
    static void runJob(std::shared_ptr<Job> job);

    const std::string hostName_;
    const ResolveFunction resolve_;
    const Completion completion_;
    void* const arg_;
    mutable Mutex lock_;  // guards running_, its done flag and addresses_
    std::shared_ptr<Job> running_;  // the latest job, finished or not
    std::vector<InetAddress> addresses_;
};

}  // namespace kv

#endif
