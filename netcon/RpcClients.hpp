#ifndef KV_NETCON_RPCCLIENTS_HPP
#define KV_NETCON_RPCCLIENTS_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "host/Phy.hpp"
#include "netcon/RpcFramer.hpp"

namespace kv {

// The programs connected to a port's RPC: which sockets are open, whose
// user each one is charged to, and each one's stream of requests cut into
// whole messages. Port's thread only.
class RpcClients {
public:
    enum class Admission { ADMITTED, NOT_ALLOWED, ALREADY_KNOWN, OVER_BUDGET };

    // A client accepted on s: admitted when its peer is root, this user or
    // in group, and its user has a descriptor left to be charged for it.
    Admission admit(PhySocket* s, gid_t group);
    // s is closing: no longer listed, its descriptor given back. Its framer
    // stays while its bytes are still being fed.
    void forget(PhySocket* s);
    // s closed by the port: no longer listed (its close then forgets it).
    void unlist(PhySocket* s);

    // Hands each whole request in data to one(message, size) until one
    // returns false.
    template <typename One>
    RpcFramer::Outcome feed(PhySocket* s, const uint8_t* data, size_t length, One&& one) {
        feeding_ = s;
        const RpcFramer::Outcome outcome = framers_[s].feed(data, length, one);
        feeding_ = nullptr;
        if (s->kind == PhySocketKind::Closed) framers_.erase(s);
        return outcome;
    }

    // The user charged for s; 0 when s is not a client.
    uid_t ownerOf(PhySocket* s) const;
    const std::vector<PhySocket*>& sockets() const { return sockets_; }

private:
    std::vector<PhySocket*> sockets_;
    std::map<PhySocket*, RpcFramer> framers_;  // each RPC socket's stream of requests
    PhySocket* feeding_ = nullptr;             // whose requests are being handled
    // The user of each RPC socket's client, charged one descriptor for it.
    std::map<PhySocket*, uid_t> owners_;
};

}  // namespace kv

#endif
