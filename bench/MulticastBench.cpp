// Cost of one local multicast send by recipient count: the hub's shuffle,
// one sealed OP_MULTICAST_FRAME per member through the router onto the
// member's direct path. No I/O: the host callback only counts datagrams.
// Members are peers made from random public keys (their addresses need not
// derive from the keys, which only the slow identity check would notice).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "core/Utils.hpp"
#include "engine/EngineContext.hpp"
#include "engine/MulticastHub.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "tests/support/InMemoryHost.hpp"
#include "vnet/Network.hpp"

using namespace kv;

namespace {

constexpr uint64_t T0 = 1797724800000ULL;
constexpr unsigned MAX_MEMBERS = 256;

// One engine with a public network and MAX_MEMBERS reachable peers, built
// once for all runs.
struct Setup {
    testsupport::InMemoryHost host;
    std::unique_ptr<NodeEngine> engine;
    uint64_t nwid = 0;
    std::vector<Address> members;

    Setup() {
        Identity self;
        self.generate();
        // Keeps only the identity; the send callback only counts.
        host.keepRecords = false;
        host.keepWrites = false;
        host.store["identity.secret"] = self.toString(true);
        engine = host.newEngine(T0);
        EngineContext& ctx = engine->context();

        nwid = (self.address().toInt() << 24) | 1;
        engine->joinNetwork(nwid);
        Dictionary d;
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%llx", (unsigned long long)nwid);
        d["nwid"] = buf;
        d["id"] = self.address().toString();
        d["p"] = "0";
        d["et"] = "800";
        d["ml"] = "400";
        if (engine->network(nwid)->installConfiguration(d, false) != 2) std::abort();

        for (unsigned i = 0; i < MAX_MEMBERS; ++i) {
            uint8_t key[64];
            Utils::getSecureRandom(key, sizeof(key));
            char text[200];
            std::snprintf(text, sizeof(text), "%.10llx:0:%s", (unsigned long long)(0x1000000000ULL + i),
                          Utils::toHex(key, sizeof(key)).c_str());
            RefPtr<Peer> p = ctx.peerDirectory->insertPeer(RefPtr<Peer>(new Peer(ctx.identity, Identity(text))));
            const uint8_t ip[4] = {127, 0, uint8_t(1 + i / 250), uint8_t(1 + i % 250)};
            p->noteReceived(ctx, InetAddress(), InetAddress(ip, 4, 9993), 0, OP_OK);
            members.push_back(p->address());
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_MulticastSend(benchmark::State& state) {
    Setup& s = setup();
    const unsigned recipients = unsigned(state.range(0));
    const unsigned frameLength = unsigned(state.range(1));
    const MulticastGroup group(MacAddress(0x01005e000000ULL + recipients * 1000 + frameLength), 0);
    EngineContext& ctx = s.engine->context();
    for (unsigned i = 0; i < recipients; ++i) ctx.multicastHub->addMember(T0, s.nwid, group, s.members[i]);
    // Random bytes: compression leaves them as they are, as with most
    // real payloads.
    std::vector<uint8_t> frame(frameLength);
    Utils::getSecureRandom(frame.data(), frameLength);
    const std::vector<Address> none;

    // Every member known and the limit reached: the send is not queued.
    const uint64_t before = s.host.sentCount.load(std::memory_order_relaxed);
    const uint64_t bytesBefore = s.host.sentBytes.load(std::memory_order_relaxed);
    for (auto _ : state) {
        ctx.multicastHub->sendMulticast(nullptr, recipients, T0, s.nwid, none, group, MacAddress(), 0x0800,
                                        frame.data(), frameLength);
    }
    const uint64_t sent = s.host.sentCount.load(std::memory_order_relaxed) - before;
    // A frame longer than one datagram goes as a head and fragments.
    if (sent < uint64_t(state.iterations()) * recipients) {
        state.SkipWithError("datagram count does not match the recipients");
        return;
    }
    const double delivered = double(state.iterations()) * recipients;
    state.counters["recipients/s"] = benchmark::Counter(delivered, benchmark::Counter::kIsRate);
    state.counters["s/recipient"] =
        benchmark::Counter(delivered, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["datagrams/recipient"] = double(sent) / delivered;
    state.counters["wire bytes/s"] =
        benchmark::Counter(double(s.host.sentBytes.load(std::memory_order_relaxed) - bytesBefore),
                           benchmark::Counter::kIsRate);
    state.counters["cores"] = double(std::thread::hardware_concurrency());
}

BENCHMARK(BM_MulticastSend)
    ->ArgNames({"recipients", "frame"})
    ->Args({1, 64})
    ->Args({16, 64})
    ->Args({256, 64})
    ->Args({1, 1024})
    ->Args({16, 1024})
    ->Args({256, 1024})
    ->Args({1, 2800})
    ->Args({16, 2800})
    ->Args({256, 2800});

}  // namespace

BENCHMARK_MAIN();
