#include "engine/PacketRouter.hpp"

#include "engine/EngineContext.hpp"
#include "engine/Peer.hpp"

namespace kv {

PacketRouter::PacketRouter(EngineContext& ctx) : ctx_(ctx), queries_(32), reassembly_(32), introductions_(8) {}

PacketRouter::~PacketRouter() = default;

void PacketRouter::handleDatagram(const InetAddress&, const InetAddress&, const void*, unsigned) noexcept {}
void PacketRouter::sendPacket(Packet&, bool, uint64_t) {}
void PacketRouter::queryIdentity(Address) {}
void PacketRouter::retryPendingFor(const RefPtr<Peer>&) {}
void PacketRouter::contactPeer(const RefPtr<Peer>&, const InetAddress&, const InetAddress&) {}
unsigned long PacketRouter::runTimers(uint64_t) { return 0xffffffffUL; }

size_t PacketRouter::sendQueueSize() const { Mutex::Lock l(sendQueueLock_); return sendQueue_.size(); }
size_t PacketRouter::receiveQueueSize() const { Mutex::Lock l(receiveQueueLock_); return receiveQueue_.size(); }
size_t PacketRouter::pendingQueryCount() const { Mutex::Lock l(queriesLock_); return queries_.size(); }
size_t PacketRouter::reassemblyCount() const { Mutex::Lock l(reassemblyLock_); return reassembly_.size(); }
size_t PacketRouter::contactCount() const { Mutex::Lock l(contactsLock_); return contacts_.size(); }

}  // namespace kv
