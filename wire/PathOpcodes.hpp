#ifndef KV_WIRE_PATHOPCODES_HPP
#define KV_WIRE_PATHOPCODES_HPP

#include "core/RefPtr.hpp"

namespace kv {

struct EngineContext;
class InboundPacket;
class Peer;

// Handlers of the path-discovery and diagnostic opcodes; same contract as
// the session handlers (catch everything, return true).
bool handleIntroduce(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleEcho(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleDirectPaths(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);

}  // namespace kv

#endif
