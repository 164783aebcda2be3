#include <new>

#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "vnet/Network.hpp"
#include "wire/Packet.hpp"

// The in-process controller's way to reach its members after a change.

namespace kv {

ResultCode NodeEngine::sendConfigRefresh(uint64_t now, uint64_t member, uint64_t nwid) {
    setNow(now);
    if ((nwid >> 24) != nodeAddress()) return ResultCode::UNSUPPORTED_OPERATION;
    if (member == nodeAddress()) {
        // This node's own membership asks the controller directly.
        if (const RefPtr<Network> n = network(nwid)) n->fetchConfiguration();
        return ResultCode::OK;
    }
    const Address to(member);
    if (to.isReserved()) return ResultCode::UNSUPPORTED_OPERATION;
    Packet p(nextRandom64(), to, ctx_.identity.address(), OP_CONFIG_REFRESH);
    p.append(nwid);
    ctx_.router->sendPacket(p, true, 0);
    return ResultCode::OK;
}

}  // namespace kv
