#include "netcon/RpcClients.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "netcon/NetconTrace.hpp"
#include "netcon/RpcAccess.hpp"
#include "netcon/RpcClientBudget.hpp"

namespace kv {

RpcClients::Admission RpcClients::admit(PhySocket* s, gid_t group) {
    if (!rpcPeerAllowed(s->descriptor, group)) {
        netconTrace(1, " phyOnUnixAccept(): refusing a client that is not root, this user or in this group\n");
        return Admission::NOT_ALLOWED;
    }
    if (std::find(sockets_.begin(), sockets_.end(), s) != sockets_.end()) {
        netconTrace(0, " phyOnUnixAccept(): SockN (0x%p) already exists!\n", static_cast<void*>(s));
        return Admission::ALREADY_KNOWN;
    }
    struct ucred cred;
    socklen_t length = sizeof(cred);
    const uid_t uid = ::getsockopt(s->descriptor, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 ? cred.uid : 0;
    if (!RpcClientBudget::take(uid)) {
        netconTrace(1, " phyOnUnixAccept(): user %u holds %u descriptors of the service already, refused\n",
                    static_cast<unsigned>(uid), RpcClientBudget::held(uid));
        return Admission::OVER_BUDGET;
    }
    owners_[s] = uid;
    sockets_.push_back(s);
    return Admission::ADMITTED;
}

void RpcClients::forget(PhySocket* s) {
    unlist(s);
    if (feeding_ != s) framers_.erase(s);  // else once its bytes are done
    const auto owner = owners_.find(s);
    if (owner != owners_.end()) {
        RpcClientBudget::give(owner->second);
        owners_.erase(owner);
    }
}

void RpcClients::unlist(PhySocket* s) {
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), s), sockets_.end());
}

uid_t RpcClients::ownerOf(PhySocket* s) const {
    const auto it = owners_.find(s);
    return it == owners_.end() ? 0 : it->second;
}

}  // namespace kv
