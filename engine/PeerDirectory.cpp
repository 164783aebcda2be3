#include "engine/PeerDirectory.hpp"

#include <stdexcept>

#include "engine/EngineContext.hpp"

namespace kv {

PeerDirectory::PeerDirectory(EngineContext& ctx) : ctx_(ctx), peers_(PEER_TABLE_INITIAL_BUCKETS) {}
PeerDirectory::~PeerDirectory() {}
RefPtr<Peer> PeerDirectory::getPeer(uint64_t) { return RefPtr<Peer>(); }
RefPtr<Peer> PeerDirectory::insertPeer(const RefPtr<Peer>& peer) { return peer; }
Identity PeerDirectory::lookupIdentity(uint64_t) { return Identity(); }
RefPtr<Peer> PeerDirectory::selectBestRoot(const uint64_t*, unsigned, bool) { return RefPtr<Peer>(); }
bool PeerDirectory::isRootAddress(uint64_t) const { return false; }
bool PeerDirectory::isRootOrRelay(uint64_t) const { return false; }
std::vector<uint64_t> PeerDirectory::rootAddresses() const { return {}; }
std::vector<RefPtr<Peer>> PeerDirectory::rootPeers() const { return {}; }
bool PeerDirectory::selfIsRoot() const { return false; }
World PeerDirectory::world() const { return World(); }
bool PeerDirectory::acceptWorldUpdate(const World&) { return false; }
void PeerDirectory::expirePeers(uint64_t) {}
std::vector<std::pair<uint64_t, RefPtr<Peer>>> PeerDirectory::peersSnapshot() const { return {}; }
size_t PeerDirectory::peerCount() const { return 0; }
void PeerDirectory::cacheIdentity(const Identity&) {}
Identity PeerDirectory::loadCachedIdentity(uint64_t) { return Identity(); }
void PeerDirectory::installWorld(const World&) {}
uint64_t PeerDirectory::now() const { return 0; }

}  // namespace kv
