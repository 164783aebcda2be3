#ifndef KV_ENGINE_MULTICASTOPCODES_HPP
#define KV_ENGINE_MULTICASTOPCODES_HPP

#include "core/RefPtr.hpp"

namespace kv {

struct EngineContext;
class InboundPacket;
class Peer;

// Largest multicast frame payload delivered to the port (the virtual MTU).
constexpr unsigned MULTICAST_MAX_DELIVERED_PAYLOAD = 2800;

// Handlers of the multicast opcodes, called by the decoder once the packet
// is unsealed and decompressed, with its authenticated sender. Each catches
// everything (a malformed packet is dropped) and returns true. They take no
// lock on entry; the hub, networks and peers take their own.
bool handleMulticastSubscribe(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleMulticastQuery(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleMulticastFrame(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);

}  // namespace kv

#endif
