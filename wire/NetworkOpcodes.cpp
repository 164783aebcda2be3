/*
 * Answers each of the five network opcodes by returning true at once, reading neither packet,
 * context nor peer, which tells the decoder that no second decoding is needed.
 */
#include "wire/NetworkOpcodes.hpp"

#include "wire/InboundPacket.hpp"

namespace kv {

bool handleFrame(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleExtFrame(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleMembershipCert(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleConfigRequest(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleConfigRefresh(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }

}  // namespace kv
