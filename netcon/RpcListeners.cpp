#include "netcon/RpcListeners.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "netcon/NetconEthernetTap.hpp"
#include "netcon/NetconRpcProtocol.h"
#include "netcon/NetconTrace.hpp"
#include "netcon/RpcAccess.hpp"

namespace kv {

RpcListeners::RpcListeners(PortPhy& phy, NetconEthernetTap* owner, const std::string& homeDir, uint64_t nwid)
    : phy_(phy), group_(rpcGroup()) {
    char path[NETCON_RPC_PATH_MAX];
    std::snprintf(path, sizeof(path), NETCON_RPC_PATH_FORMAT, static_cast<unsigned long long>(nwid));
    const std::string sharedPath = path;
    // With a home, the port listens in a directory of the home, where no
    // other user can create anything, and also at the shared path in /tmp
    // that programs know by the network id, when that is free: another
    // user's file there cannot stop the port.
    std::string homePath;
    if (!homeDir.empty()) {
        const std::string dir = homeDir + "/" + NETCON_RPC_HOME_DIRECTORY;
        homePath = dir + "/" + (sharedPath.c_str() + std::strlen(NETCON_RPC_PATH_PREFIX));
        if (homePath.size() >= sizeof(sockaddr_un::sun_path)) {
            netconTrace(1, "no RPC socket in the home: %s is too long for a socket\n", homePath.c_str());
            homePath.clear();
        } else if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
            netconTrace(1, "no RPC socket in the home: %s: %s\n", dir.c_str(), std::strerror(errno));
            homePath.clear();
        }
    }
    if (!homePath.empty()) home_ = open(homePath, owner);
    try {
        shared_ = open(sharedPath, owner);
        path_ = sharedPath;
    } catch (const std::runtime_error& e) {
        if (!home_) throw;
        netconTrace(0, "%s; programs reach this network at %s\n", e.what(), homePath.c_str());
        path_ = homePath;
    }
}

RpcListeners::~RpcListeners() {
    phy_.close(shared_, false);
    phy_.close(home_, false);
}

PhySocket* RpcListeners::open(const std::string& path, NetconEthernetTap* owner) {
    claimRpcPath(path);
    // Bound in a directory only we can enter, made 0660 and only then moved
    // into place, so no one else ever finds the socket open to them.
    const std::string dir = makePrivateRpcDirectory(path);
    const std::string bound = dir + "/s";
    PhySocket* listener = phy_.openUnixListener(bound.c_str(), owner);
    bool published = false;
    if (listener) {
        published = publishRpcSocket(bound, path, group_);
        if (published) {
            auto* address = reinterpret_cast<struct sockaddr_un*>(&listener->address);
            std::snprintf(address->sun_path, sizeof(address->sun_path), "%s", path.c_str());
        } else {
            phy_.close(listener, false);  // removes the bound file
            listener = nullptr;
        }
    }
    ::rmdir(dir.c_str());
    if (!published) throw std::runtime_error("unable to bind to " + path);
    return listener;
}

}  // namespace kv
