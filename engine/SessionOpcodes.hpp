#ifndef KV_ENGINE_SESSIONOPCODES_HPP
#define KV_ENGINE_SESSIONOPCODES_HPP

#include "core/RefPtr.hpp"

namespace kv {

struct EngineContext;
class InboundPacket;
class Peer;

// Handlers of the session opcodes. Each runs on the decoding thread with
// the packet unsealed and decompressed (except a SUITE_AUTHENTICATED HELLO,
// which arrives sealed and without a peer), catches every exception and
// returns true: a truncated or malformed packet is dropped silently.

// Peer may be null: the handler then finds or creates the sender itself.
bool handleHello(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleError(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleOk(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleWhois(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);

}  // namespace kv

#endif
