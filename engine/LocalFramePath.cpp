#include "engine/PacketRouter.hpp"
#include "vnet/Network.hpp"

namespace kv {

void PacketRouter::handleLocalFrame(const RefPtr<Network>&, const MacAddress&, const MacAddress&, unsigned,
                                    unsigned, const void*, unsigned) {}

}  // namespace kv
