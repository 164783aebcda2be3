#include "host/HostNameResolver.hpp"

#include <thread>

#include "host/OsUtils.hpp"

namespace kv {

// Held by the resolver while running and by its thread; the last holder
// frees it, so a detached job never touches freed memory.
struct HostNameResolver::Job {
    std::string hostName;
    Mutex lock;                        // guards owner
    HostNameResolver* owner = nullptr;  // cleared when the result is unwanted
    bool done = false;                  // guarded by the owner's lock
};

HostNameResolver::HostNameResolver(const std::string& hostName, ResolveFunction resolve, Completion completion,
                                   void* arg)
    : hostName_(hostName), resolve_(resolve ? resolve : &OsUtils::resolve), completion_(completion), arg_(arg) {}

HostNameResolver::~HostNameResolver() { detachRunning(); }

void HostNameResolver::detachRunning() {
    std::shared_ptr<Job> old;
    {
        Mutex::Lock l(lock_);
        old.swap(running_);
    }
    if (old) {
        Mutex::Lock l(old->lock);
        old->owner = nullptr;
    }
}

void HostNameResolver::resolveNow() {
    detachRunning();
    auto job = std::make_shared<Job>();
    job->hostName = hostName_;
    job->owner = this;
    {
        Mutex::Lock l(lock_);
        running_ = job;
    }
    try {
        std::thread(&HostNameResolver::runJob, job).detach();
    } catch (...) {
        detachRunning();
        throw;
    }
}

void HostNameResolver::runJob(std::shared_ptr<Job> job) {
    std::vector<InetAddress> found;
    ResolveFunction resolve;
    {
        Mutex::Lock l(job->lock);
        if (!job->owner) return;
        resolve = job->owner->resolve_;
    }
    try {
        found = resolve(job->hostName);
    } catch (...) {
        found.clear();
    }
    Mutex::Lock l(job->lock);
    HostNameResolver* owner = job->owner;
    if (!owner) return;
    {
        // The job stays the running one until replaced, so that detaching
        // it waits for this section (the completion call included).
        Mutex::Lock r(owner->lock_);
        job->done = true;
        owner->addresses_.swap(found);
    }
    if (owner->completion_) owner->completion_(owner->arg_);
}

std::vector<InetAddress> HostNameResolver::addresses() const {
    Mutex::Lock l(lock_);
    return addresses_;
}

bool HostNameResolver::isResolving() const {
    Mutex::Lock l(lock_);
    return running_ && !running_->done;
}

}  // namespace kv
