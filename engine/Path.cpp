/*
 * Sends one datagram through the engine; a refused send leaves lastSend alone, and without a
 * recursion guard the bytes simply go unrecorded.
 */
#include "engine/Path.hpp"

#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/RecursionGuard.hpp"

namespace kv {

bool Path::sendDatagram(EngineContext& ctx, const void* data, unsigned len, uint64_t now) {
    if (!ctx.engine->sendWirePacket(localAddress, address, data, len, 0)) return false;
    lastSend = now;
    if (ctx.recursionGuard) ctx.recursionGuard->record(data, len);
    return true;
}

}  // namespace kv
