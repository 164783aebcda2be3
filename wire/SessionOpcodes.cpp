/*
 * Session handlers that return true at once without reading the packet, context or peer, so they
 * cannot throw or change state.
 */
#include "wire/SessionOpcodes.hpp"

namespace kv {

bool handleHello(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleError(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleOk(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleWhois(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }

}  // namespace kv
