/*
 * Supports tests that run one engine over an in-memory host with fixed identities. SetUp puts
 * identity 0's secret in the host's store and starts the engine from it, and addPeer makes another
 * identity known to that engine. Whatever the engine then sends collects in host_.sent, where
 * packetsTo opens it from the receiving peer's side.
 */
#include "VnetFixture.hpp"

#include <cstdio>
#include <future>

namespace kvtest {

using namespace kv;

const Identity& testIdentity(unsigned i) {
    static const std::vector<Identity> ids = [] {
        std::vector<std::future<Identity>> f;
        for (int n = 0; n < 3; ++n)
            f.push_back(std::async(std::launch::async, [] {
                Identity id;
                id.generate();
                return id;
            }));
        std::vector<Identity> v;
        // Futures are read in launch order, so indices stay fixed whichever thread finishes first.
        for (auto& x : f) v.push_back(x.get());
        return v;
    }();
    // at() throws std::out_of_range for an index above 2.
    return ids.at(i);
}

void VnetFixture::SetUp() {
    // The secret must be stored before newEngine, or the engine would not start as identity 0; the
    // assertion below checks that it did.
    host_.store["identity.secret"] = testIdentity(0).toString(true);
    engine_ = host_.newEngine(T0);
    ASSERT_EQ(engine_->identity().address(), testIdentity(0).address());
}

void VnetFixture::TearDown() { engine_.reset(); }

void VnetFixture::setNow(uint64_t now) {
    const uint8_t junk = 0;
    engine_->processWirePacket(now, InetAddress(), InetAddress(), &junk, 1);
}

InetAddress VnetFixture::pathOf(unsigned i) { return testsupport::loopbackPath(i); }

RefPtr<Peer> VnetFixture::addPeer(unsigned i) {
    // The engine's peer is built from the identity's public text only.
    RefPtr<Peer> p(new Peer(ctx().identity, Identity(testIdentity(i).toString(false))));
    // Carry on with the pointer insertPeer returns, so that noteReceived updates the directory's
    // object.
    p = ctx().peerDirectory->insertPeer(p);
    p->noteReceived(ctx(), InetAddress(), pathOf(i), 0, OP_OK);
    return p;
}

std::vector<Packet> VnetFixture::packetsTo(unsigned i) const {
    // Roles are swapped here: peer i's full identity faces the engine's public half, which gives
    // the key the engine sealed with.
    const Peer view(testIdentity(i), testsupport::publicOf(testIdentity(0)));
    return testsupport::openSent(host_.sent, pathOf(i), testIdentity(i).address(), view.key());
}

std::vector<Packet> VnetFixture::packetsTo(unsigned i, Opcode op) const {
    const Peer view(testIdentity(i), testsupport::publicOf(testIdentity(0)));
    return testsupport::openSent(host_.sent, pathOf(i), testIdentity(i).address(), view.key(), op);
}

Dictionary VnetFixture::configFor(uint64_t nwid, uint64_t target, const std::map<std::string, std::string>& extra) {
    Dictionary d;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%llx", (unsigned long long)nwid);
    d["nwid"] = buf;
    // Padded to ten hex digits, so 0x1 becomes "0000000001"; nwid above is not padded.
    std::snprintf(buf, sizeof(buf), "%.10llx", (unsigned long long)target);
    d["id"] = buf;
    d["ts"] = "1";
    d["et"] = "800,806";
    d["n"] = "testnet";
    // Applied last, so an extra entry such as "ts" replaces the default.
    for (const auto& e : extra) d[e.first] = e.second;
    return d;
}

}  // namespace kvtest
