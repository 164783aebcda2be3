// The main loop's watch of kernel devices that ports read through it, and
// the frames ports hold while it passes over the network's datagrams.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/ServiceHost.hpp"
#include "host/Log.hpp"

namespace kv {

void ServiceHost::syncPortDevices() {
    if (!portsChanged_.exchange(false)) return;
    struct Wanted {
        uint64_t nwid;
        const HostPort* port;
        int descriptor;
    };
    std::vector<Wanted> wanted;
    {
        Mutex::Lock l(portsLock_);
        for (const auto& p : ports_) {
            const int fd = p.second->deviceDescriptor();
            if (fd >= 0) wanted.push_back({p.first, p.second.get(), fd});
        }
    }
    for (auto it = watchedDevices_.begin(); it != watchedDevices_.end();) {
        bool kept = false;
        for (const Wanted& w : wanted) kept = kept || (w.nwid == it->first && w.port == it->second.port);
        if (kept) {
            ++it;
            continue;
        }
        phy_.close(it->second.socket, false);
        ::close(it->second.descriptor);
        it = watchedDevices_.erase(it);
    }
    for (const Wanted& w : wanted) {
        if (watchedDevices_.count(w.nwid)) continue;
        const int fd = ::fcntl(w.descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            Log::write(LOG_LEVEL_ERROR, "cannot watch the device of network %.16llx: %s",
                       static_cast<unsigned long long>(w.nwid), std::strerror(errno));
            continue;
        }
        WatchedDevice& d = watchedDevices_[w.nwid];
        d = WatchedDevice{w.nwid, w.port, fd, nullptr};
        d.socket = phy_.adopt(fd, &d);
        if (!d.socket) {
            Log::write(LOG_LEVEL_ERROR, "cannot watch the device of network %.16llx: too many descriptors",
                       static_cast<unsigned long long>(w.nwid));
            ::close(fd);
            watchedDevices_.erase(w.nwid);
        }
    }
}

void ServiceHost::unwatchPortDevices() {
    for (auto& d : watchedDevices_) {
        phy_.close(d.second.socket, false);
        ::close(d.second.descriptor);
    }
    watchedDevices_.clear();
}

void ServiceHost::phyOnFileDescriptorActivity(PhySocket*, void** uptr, bool readable, bool) {
    if (!readable || !*uptr) return;
    const WatchedDevice& watched = *static_cast<const WatchedDevice*>(*uptr);
    std::shared_ptr<HostPort> port;
    {
        Mutex::Lock l(portsLock_);
        const auto p = ports_.find(watched.nwid);
        // The stored port pointer is only compared, never dereferenced, since that port may be
        // gone. The shared_ptr copy keeps the current one alive while readFrames() runs outside
        // the lock.
        if (p != ports_.end() && p->second.get() == watched.port) port = p->second;
    }
    // A port retired meanwhile, or whose device is lost, is unwatched at
    // the end of this pass.
    if (port && !port->readFrames()) portsChanged_.store(true);
}

void ServiceHost::holdPortFrames() {
    if (framesHeld_.load(std::memory_order_relaxed)) return;
    Mutex::Lock l(portsLock_);
    if (framesHeld_.load(std::memory_order_relaxed)) return;
    for (auto& p : ports_) p.second->holdFrames();
    framesHeld_.store(true, std::memory_order_relaxed);
}

void ServiceHost::releasePortFrames() {
    if (!framesHeld_.load(std::memory_order_relaxed)) return;
    Mutex::Lock l(portsLock_);
    for (auto& p : ports_) p.second->releaseFrames();
    framesHeld_.store(false, std::memory_order_relaxed);
}

}  // namespace kv
