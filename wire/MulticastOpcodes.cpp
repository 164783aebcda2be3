/*
 * Each multicast handler returns true at once, without reading the packet, the context or the peer
 * it is given.
 */
#include "wire/MulticastOpcodes.hpp"

#include "engine/Peer.hpp"
#include "wire/InboundPacket.hpp"

namespace kv {

bool handleMulticastSubscribe(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleMulticastQuery(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleMulticastFrame(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }

}  // namespace kv
