#ifndef KV_NETCON_RPCLISTENERS_HPP
#define KV_NETCON_RPCLISTENERS_HPP

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "host/Phy.hpp"

namespace kv {

class NetconEthernetTap;

// Where programs reach a user-space port's RPC: a listener at the shared
// path in /tmp that they know by the network id, and one in the home when
// there is one. Port's event loop; opened at construction, closed (their
// files removed) at destruction.
class RpcListeners {
public:
    using PortPhy = Phy<NetconEthernetTap*>;

    // Throws std::runtime_error: there is no home and the shared path is
    // held by something else ("... RPC path ... ") or no listener can be
    // made there ("unable to bind to " + path); or the listener in the home
    // cannot be made. With a home, a shared path held by someone else is
    // only noted. owner is the listeners' event-loop argument.
    RpcListeners(PortPhy& phy, NetconEthernetTap* owner, const std::string& homePath, uint64_t nwid);
    ~RpcListeners();
    RpcListeners(const RpcListeners&) = delete;
    RpcListeners& operator=(const RpcListeners&) = delete;

    // The path programs use: the shared one when it was free, else the home's.
    const std::string& path() const { return path_; }
    // Members of this group may use the RPC sockets (besides root and this user).
    gid_t group() const { return group_; }

private:
    PhySocket* open(const std::string& path, NetconEthernetTap* owner);

    PortPhy& phy_;
    const gid_t group_;
    std::string path_;
    PhySocket* shared_ = nullptr;  // at the shared path, when it was free
    PhySocket* home_ = nullptr;    // in the home, when there is one
};

}  // namespace kv

#endif
