#include "VnetFixture.hpp"

#include <cstdio>
#include <cstring>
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
        for (auto& x : f) v.push_back(x.get());
        return v;
    }();
    return ids.at(i);
}

namespace {

FakeHost& hostOf(void* user) { return *static_cast<FakeHost*>(user); }

long stateGet(NodeEngine*, void* user, const char* name, void* buf, unsigned long size, unsigned long offset,
              unsigned long* total) {
    auto& h = hostOf(user);
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.store.find(name);
    if (it == h.store.end()) return -1;
    *total = it->second.size();
    if (offset >= it->second.size()) return 0;
    const unsigned long n = std::min<unsigned long>(size, it->second.size() - offset);
    std::memcpy(buf, it->second.data() + offset, n);
    return long(n);
}

int statePut(NodeEngine*, void* user, const char* name, const void* data, unsigned long len, int secure) {
    auto& h = hostOf(user);
    std::lock_guard<std::mutex> g(h.lock);
    if (!data) {
        h.store.erase(name);
        h.secure.erase(name);
        return 0;
    }
    h.store[name] = std::string(static_cast<const char*>(data), len);
    h.secure[name] = secure != 0;
    return 0;
}

int sendWirePacket(NodeEngine*, void* user, const sockaddr_storage* local, const sockaddr_storage* remote,
                   const void* data, unsigned len, unsigned) {
    std::lock_guard<std::mutex> g(hostOf(user).lock);
    hostOf(user).sent.push_back(
        {InetAddress(*local), InetAddress(*remote), std::string(static_cast<const char*>(data), len)});
    return 0;
}

void deliverFrame(NodeEngine*, void* user, uint64_t nwid, uint64_t from, uint64_t to, unsigned et, unsigned vlan,
                  const void* data, unsigned len) {
    std::lock_guard<std::mutex> g(hostOf(user).lock);
    hostOf(user).frames.push_back({nwid, from, to, et, vlan, std::string(static_cast<const char*>(data), len)});
}

int configurePort(NodeEngine*, void* user, uint64_t nwid, PortOperation op, const NetworkRecord* r) {
    auto& h = hostOf(user);
    std::lock_guard<std::mutex> g(h.lock);
    h.ports.push_back({nwid, op, r->status, r->type, r->bridge, r->enabled, r->netconfRevision,
                       r->multicastSubscriptionCount});
    return h.portResult;
}

void reportEvent(NodeEngine*, void*, EngineEvent, const void*) {}

}  // namespace

EngineCallbacks FakeHost::callbacks() {
    return EngineCallbacks{stateGet, statePut, sendWirePacket, deliverFrame, configurePort, reportEvent};
}

void VnetFixture::SetUp() {
    host_.store["identity.secret"] = testIdentity(0).toString(true);
    engine_.reset(new NodeEngine(T0, &host_, FakeHost::callbacks()));
    ASSERT_EQ(engine_->identity().address(), testIdentity(0).address());
}

void VnetFixture::TearDown() { engine_.reset(); }

void VnetFixture::setNow(uint64_t now) {
    const uint8_t junk = 0;
    engine_->processWirePacket(now, InetAddress(), InetAddress(), &junk, 1);
}

InetAddress VnetFixture::pathOf(unsigned i) {
    const uint8_t ip[4] = {127, 0, 0, uint8_t(i + 1)};
    return InetAddress(ip, 4, 9993);
}

RefPtr<Peer> VnetFixture::addPeer(unsigned i) {
    RefPtr<Peer> p(new Peer(ctx().identity, Identity(testIdentity(i).toString(false))));
    p = ctx().peerDirectory->insertPeer(p);
    p->noteReceived(ctx(), InetAddress(), pathOf(i), 0, OP_OK);
    return p;
}

std::vector<Packet> VnetFixture::packetsTo(unsigned i) const {
    const Peer view(testIdentity(i), Identity(testIdentity(0).toString(false)));
    std::vector<Packet> out;
    for (const auto& d : host_.sent) {
        if (d.remote != pathOf(i)) continue;
        if (d.bytes.size() < PACKET_MIN_LENGTH) continue;
        Packet p(d.bytes.data(), unsigned(d.bytes.size()));
        if (p[13] == FRAGMENT_INDICATOR || p.isFragmented()) continue;
        if (!p.unseal(view.key())) continue;
        if (p.isCompressed() && !p.decompressPayload()) continue;
        out.push_back(p);
    }
    return out;
}

std::vector<Packet> VnetFixture::packetsTo(unsigned i, Opcode op) const {
    std::vector<Packet> out;
    for (const Packet& p : packetsTo(i))
        if (p.opcode() == op) out.push_back(p);
    return out;
}

Dictionary VnetFixture::configFor(uint64_t nwid, uint64_t target, const std::map<std::string, std::string>& extra) {
    Dictionary d;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%llx", (unsigned long long)nwid);
    d["nwid"] = buf;
    std::snprintf(buf, sizeof(buf), "%.10llx", (unsigned long long)target);
    d["id"] = buf;
    d["ts"] = "1";
    d["et"] = "800,806";
    d["n"] = "testnet";
    for (const auto& e : extra) d[e.first] = e.second;
    return d;
}

}  // namespace kvtest
