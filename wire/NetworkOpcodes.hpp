#ifndef KV_WIRE_NETWORKOPCODES_HPP
#define KV_WIRE_NETWORKOPCODES_HPP

#include "core/RefPtr.hpp"

namespace kv {

struct EngineContext;
class InboundPacket;
class Peer;

// Handlers of the network opcodes, called by the decoder once the packet is
// unsealed and decompressed, with its authenticated sender. Each catches
// everything (a malformed packet is dropped) and returns true: none of them
// needs the packet decoded again later. Take no lock on entry; networks,
// peers and the directory take their own.
bool handleFrame(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleExtFrame(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleMembershipCert(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleConfigRequest(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleConfigRefresh(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);

}  // namespace kv

#endif
