#include "engine/Peer.hpp"

#include <stdexcept>

namespace kv {

namespace {
[[noreturn]] void notYet() { throw std::logic_error("not built yet"); }
}  // namespace

Peer::Peer(const Identity&, const Identity& peerIdentity) : identity_(peerIdentity), memberCerts_(4), certPushTimes_(4) {
    notYet();
}
Peer::~Peer() {}
void Peer::setRemoteVersion(unsigned, unsigned, unsigned, unsigned) noexcept {}
void Peer::addLatencySample(uint64_t) noexcept {}
void Peer::noteReceived(EngineContext&, const InetAddress&, const InetAddress&, unsigned, Opcode) { notYet(); }
void Peer::sendHello(EngineContext&, const InetAddress&, const InetAddress&, uint64_t, unsigned) { notYet(); }
bool Peer::keepAlive(EngineContext&, uint64_t, int) { notYet(); }
Path* Peer::bestPath(uint64_t) { return nullptr; }
Path* Peer::bestPathOfFamily(uint64_t, int) { return nullptr; }
void Peer::sortPaths(uint64_t) {}
bool Peer::dropPathsInScope(EngineContext&, AddressScope, uint64_t) { notYet(); }
void Peer::newestActiveAddresses(uint64_t, InetAddress&, InetAddress&) const {}
void Peer::announceDirectPaths(EngineContext&, const Path&, uint64_t, bool) { notYet(); }
bool Peer::acceptMembershipCert(EngineContext&, uint64_t, const CertificateOfMembership&) { notYet(); }
bool Peer::memberCertAgrees(uint64_t, const CertificateOfMembership&) const { return false; }
bool Peer::certPushDue(uint64_t, uint64_t, bool) { notYet(); }
void Peer::prune(EngineContext&, uint64_t) {}
void Peer::serialize(PeerRecordBuffer&) const { notYet(); }
RefPtr<Peer> Peer::restore(const Identity&, const PeerRecordBuffer&, unsigned&) { notYet(); }
void Peer::learnPath(const InetAddress&, const InetAddress&, uint64_t) {}
void Peer::sendKeepAliveDatagram(EngineContext&, const Path&, uint64_t) {}

}  // namespace kv
