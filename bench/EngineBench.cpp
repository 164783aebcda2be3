// Packets per second through a root engine with no I/O: two leaves A and B
// are known to the root with direct paths; packets from A addressed to B
// reach the root and are relayed (hop count changed, handed to the host's
// send callback, which only counts). Beside it, the receive path of a
// packet addressed to the root itself (unseal, bookkeeping), and the floor:
// classifying the datagram and copying it once, which any relay must do.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/World.hpp"
#include "wire/Packet.hpp"

namespace {

using namespace kv;

constexpr uint64_t T0 = 1797724800000ULL;

struct Host {
    std::map<std::string, std::string> store;
    uint64_t sent = 0;
    uint64_t sentBytes = 0;
};

long stateGet(NodeEngine*, void* u, const char* name, void* buf, unsigned long size, unsigned long offset,
              unsigned long* total) {
    Host* h = static_cast<Host*>(u);
    auto it = h->store.find(name);
    if (it == h->store.end() || offset >= it->second.size()) return -1;
    *total = it->second.size();
    const unsigned long n = std::min<unsigned long>(size, it->second.size() - offset);
    std::memcpy(buf, it->second.data() + offset, n);
    return long(n);
}
int statePut(NodeEngine*, void* u, const char* name, const void* data, unsigned long len, int) {
    Host* h = static_cast<Host*>(u);
    if (data)
        h->store[name].assign(static_cast<const char*>(data), len);
    else
        h->store.erase(name);
    return 0;
}
int sendWire(NodeEngine*, void* u, const sockaddr_storage*, const sockaddr_storage*, const void*, unsigned len,
             unsigned) {
    Host* h = static_cast<Host*>(u);
    ++h->sent;
    h->sentBytes += len;
    return 0;
}

struct Setup {
    Identity root, a, b;
    Host host;
    std::unique_ptr<NodeEngine> engine;
    InetAddress atRoot = InetAddress::fromIpString("10.0.0.1", 9993);
    InetAddress atA = InetAddress::fromIpString("10.0.0.2", 9993);
    InetAddress atB = InetAddress::fromIpString("10.0.0.3", 9993);

    Setup() {
        std::thread ta([this] { a.generate(); }), tb([this] { b.generate(); });
        root.generate();
        ta.join();
        tb.join();
        std::vector<Root> roots(1);
        roots[0].identity = Identity(root.toString(false));
        roots[0].stableEndpoints.push_back(atRoot);
        const World w = World::make(9, 1000, root.publicKey(), roots, root);
        auto buf = std::make_unique<WorldBuffer>();
        w.serialize(*buf, false);
        host.store["world"].assign(reinterpret_cast<const char*>(buf->data()), buf->size());
        host.store["identity.secret"] = root.toString(true);
        EngineCallbacks cb;
        cb.stateGet = &stateGet;
        cb.statePut = &statePut;
        cb.sendWirePacket = &sendWire;
        cb.deliverFrame = [](NodeEngine*, void*, uint64_t, uint64_t, uint64_t, unsigned, unsigned, const void*,
                             unsigned) {};
        cb.configurePort = [](NodeEngine*, void*, uint64_t, PortOperation, const NetworkRecord*) { return 0; };
        cb.reportEvent = [](NodeEngine*, void*, EngineEvent, const void*) {};
        engine.reset(new NodeEngine(T0, &host, cb));
        greet(a, atA);
        greet(b, atB);
    }

    // The leaf becomes known and a direct OP_OK gives it a path.
    void greet(const Identity& leaf, const InetAddress& at) {
        engine->context().peerDirectory->insertPeer(RefPtr<Peer>(new Peer(root, Identity(leaf.toString(false)))));
        Packet ok(1, root.address(), leaf.address(), OP_OK);
        ok.append(uint8_t(OP_HELLO));
        ok.append(uint64_t(1));
        ok.append(T0);
        const uint8_t versions[] = {5, 1, 1, 0, 0};
        ok.append(versions, sizeof(versions));
        atRoot.serialize(ok);
        ok.append(uint16_t(0));
        uint8_t key[32];
        leaf.agree(root, key, 32);
        ok.seal(key, true);
        engine->processWirePacket(T0, atRoot, at, ok.data(), ok.size());
    }

    Packet packet(const Identity& from, const Identity& to, unsigned length) const {
        Packet p(0x0102030405060708ULL, to.address(), from.address(), OP_FRAME);
        while (p.size() < length) p.append(uint8_t(p.size() * 7));
        uint8_t key[32];
        from.agree(to, key, 32);
        p.seal(key, true);
        return p;
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

void report(benchmark::State& state, unsigned length) {
    state.counters["packets/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] =
        benchmark::Counter(double(state.iterations()) * length, benchmark::Counter::kIsRate);
    state.counters["cores"] = double(std::thread::hardware_concurrency());
}

void BM_RootRelay(benchmark::State& state) {
    Setup& s = setup();
    const unsigned length = unsigned(state.range(0));
    const Packet p = s.packet(s.a, s.b, length);
    const uint64_t before = s.host.sent;
    uint64_t now = T0 + 1;
    for (auto _ : state) {
        // Time stands nearly still: one introduction per 30 s, as in life.
        s.engine->processWirePacket(now, s.atRoot, s.atA, p.data(), p.size());
    }
    if (s.host.sent - before < uint64_t(state.iterations())) state.SkipWithError("packets were not relayed");
    report(state, length);
}
BENCHMARK(BM_RootRelay)->Arg(64)->Arg(512)->Arg(1444);

void BM_ReceiveForRoot(benchmark::State& state) {
    Setup& s = setup();
    const unsigned length = unsigned(state.range(0));
    Packet p(0x0102030405060708ULL, s.root.address(), s.a.address(), OP_NOP);
    while (p.size() < length) p.append(uint8_t(p.size()));
    uint8_t key[32];
    s.a.agree(s.root, key, 32);
    p.seal(key, true);
    for (auto _ : state) s.engine->processWirePacket(T0 + 1, s.atRoot, s.atA, p.data(), p.size());
    report(state, length);
}
BENCHMARK(BM_ReceiveForRoot)->Arg(64)->Arg(1444);

void BM_ClassifyAndCopyFloor(benchmark::State& state) {
    Setup& s = setup();
    const unsigned length = unsigned(state.range(0));
    const Packet p = s.packet(s.a, s.b, length);
    for (auto _ : state) {
        benchmark::DoNotOptimize(classifyDatagram(p.data(), p.size()));
        Packet copy(p.data(), p.size());
        copy.incrementHops();
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    report(state, length);
}
BENCHMARK(BM_ClassifyAndCopyFloor)->Arg(64)->Arg(512)->Arg(1444);

}  // namespace

BENCHMARK_MAIN();
