#include <new>

#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "vnet/Network.hpp"
#include "wire/Packet.hpp"

// The in-process controller's way to reach its members after a change.

namespace kv {

ResultCode NodeEngine::sendConfigRefresh(uint64_t now, uint64_t member, uint64_t nwid, const InetAddress& lastSeenAt) {
    setNow(now);
    if ((nwid >> 24) != nodeAddress()) return ResultCode::UNSUPPORTED_OPERATION;
    if (member == nodeAddress()) {
        // This node's own membership asks the controller directly.
        if (const RefPtr<Network> n = network(nwid)) n->fetchConfiguration();
        return ResultCode::OK;
    }
    const Address to(member);
    if (to.isReserved()) return ResultCode::UNSUPPORTED_OPERATION;
    if (lastSeenAt) {
        // A member keeps sending to where the controller was until a direct
        // packet from here shows it this place (it answers the HELLO with
        // one of its own and learns the path from our OK).
        if (const RefPtr<Peer> peer = ctx_.peerDirectory->getPeer(member)) {
            bool direct;
            {
                Mutex::Lock l(peer->pathLock());
                direct = peer->bestPath(now) != nullptr;
            }
            // Full TTL: the member's side let that address in before.
            if (!direct) peer->sendHello(ctx_, InetAddress(), lastSeenAt, now, 0);
        }
    }
    Packet p(nextRandom64(), to, ctx_.identity.address(), OP_CONFIG_REFRESH);
    p.append(nwid);
    ctx_.router->sendPacket(p, true, 0);
    return ResultCode::OK;
}

}  // namespace kv
