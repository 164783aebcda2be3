#include "wire/PathOpcodes.hpp"

namespace kv {

bool handleIntroduce(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleEcho(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }
bool handleDirectPaths(InboundPacket&, EngineContext&, const RefPtr<Peer>&) { return true; }

}  // namespace kv
