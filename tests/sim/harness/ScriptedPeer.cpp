/*
 * Puts a hand-driven host on the simulated Internet. A test builds a packet with packet() or
 * hello(), closes it with seal(), cuts it with pieces() and puts each piece on the fabric with
 * sendRaw(). What the fabric delivers is only stored with its arrival time; packetsFrom() later
 * opens the stored datagrams with the key shared with the sender. The Simulation must outlive the
 * peer, since the destructor still uses its fabric.
 */
#include "sim/harness/ScriptedPeer.hpp"

#include "sim/harness/Simulation.hpp"

namespace kv {
namespace sim {

namespace {

constexpr uint8_t HELLO_PROTOCOL_VERSION = 5;

}  // namespace

ScriptedPeer::ScriptedPeer(Simulation& sim, const std::string& name, const Identity& identity)
    : sim_(sim), name_(name), identity_(identity) {
    address_ = sim_.allocateAddress(sim_.fabric().internet());
    sim_.fabric().attach(*this, sim_.fabric().internet(), address_, LinkSpec().delay(2));
    // Gives the simulation's decode() the identity it needs to open this peer's packets for
    // reports.
    sim_.registerIdentity(identity_);
}

ScriptedPeer::~ScriptedPeer() { sim_.fabric().detach(*this); }

void ScriptedPeer::receiveDatagram(const InetAddress& local, const InetAddress& remote, const uint8_t* data,
                                   unsigned len) {
    received_.push_back(Received{sim_.now(), local, remote, std::vector<uint8_t>(data, data + len)});
}

Packet ScriptedPeer::packet(uint64_t destination, Opcode opcode) const {
    return Packet(sim_.rng().next(), Address(destination), identity_.address(), opcode);
}

Packet ScriptedPeer::hello(const Identity& to, const InetAddress& toAddress, uint64_t worldId,
                           uint64_t worldTimestamp) const {
    Packet p = packet(to.address().toInt(), OP_HELLO);
    p.append(HELLO_PROTOCOL_VERSION);
    p.append(uint8_t(1));
    p.append(uint8_t(1));
    p.append(uint16_t(0));
    p.append(uint64_t(sim_.now()));
    identity_.serialize(p, false);
    toAddress.serialize(p);
    p.append(worldId);
    p.append(worldTimestamp);
    return p;
}

void ScriptedPeer::seal(Packet& p, const Identity& to, bool encrypt) const {
    uint8_t key[32];
    identity_.agree(to, key, sizeof(key));
    p.markFragmentedIfLong();
    p.seal(key, encrypt);
}

void ScriptedPeer::sendRaw(const InetAddress& to, const void* data, unsigned len) {
    sim_.fabric().send(*this, address_, to, data, len, 0);
}

std::vector<std::vector<uint8_t>> ScriptedPeer::pieces(const Packet& sealed) {
    std::vector<std::vector<uint8_t>> out;
    sealed.sendInPieces([&](const uint8_t* d, unsigned n) {
        out.emplace_back(d, d + n);
        return true;
    });
    return out;
}

std::vector<std::pair<Opcode, Packet>> ScriptedPeer::packetsFrom(const Identity& from) const {
    std::vector<std::pair<Opcode, Packet>> out;
    uint8_t key[32];
    if (!identity_.agree(from, key, sizeof(key))) return out;
    for (const Received& r : received_) {
        if (classifyDatagram(r.bytes.data(), unsigned(r.bytes.size())) != DATAGRAM_PACKET) continue;
        // Unsealing works on this packet, so received_ keeps the sealed bytes and the call can be
        // repeated.
        Packet p(r.bytes.data(), unsigned(r.bytes.size()));
        if (p.source() != from.address()) continue;
        // A datagram that names the right source but does not open with the shared key is left
        // out. Each datagram is tried alone; pieces are not joined.
        if (!p.unseal(key)) continue;
        if (!p.decompressPayload()) continue;
        out.emplace_back(p.opcode(), p);
    }
    return out;
}

}  // namespace sim
}  // namespace kv
