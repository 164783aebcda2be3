#include "engine/MulticastHub.hpp"

#include <stdexcept>

namespace kv {

MulticastHub::MulticastHub(EngineContext& ctx) : ctx_(ctx), groups_(HUB_INITIAL_BUCKETS) {}
MulticastHub::~MulticastHub() = default;

void MulticastHub::addMember(uint64_t, uint64_t, const MulticastGroup&, Address) {}
void MulticastHub::addMembers(uint64_t, uint64_t, const MulticastGroup&, const uint8_t*, unsigned) {}
void MulticastHub::removeMember(uint64_t, const MulticastGroup&, Address) {}
unsigned MulticastHub::collectMembers(Address, uint64_t, const MulticastGroup&, Packet&, unsigned) { return 0; }
void MulticastHub::sendMulticast(const CertificateOfMembership*, unsigned, uint64_t, uint64_t,
                                 const std::vector<Address>&, const MulticastGroup&, const MacAddress&, unsigned,
                                 const void*, unsigned) {}
void MulticastHub::expireGroups(uint64_t) {}
size_t MulticastHub::groupCount() const { return 0; }
size_t MulticastHub::memberCount(uint64_t, const MulticastGroup&) const { return 0; }
size_t MulticastHub::pendingJobCount(uint64_t, const MulticastGroup&) const { return 0; }
std::vector<Address> MulticastHub::members(uint64_t, const MulticastGroup&) const { return {}; }

}  // namespace kv
