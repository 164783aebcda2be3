#ifndef KV_TESTS_ENGINE_NODEENGINETESTHOST_HPP
#define KV_TESTS_ENGINE_NODEENGINETESTHOST_HPP

// Real engines over in-memory hosts, and a fabric that wires several
// engines back to back by their addresses. Identities are generated once
// per process, in parallel.

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Dictionary.hpp"
#include "engine/Peer.hpp"  // for the tests' own use
#include "tests/support/InMemoryHost.hpp"

namespace kv {
namespace enginetest {

constexpr uint64_t T0 = testsupport::TEST_T0_MS;

inline const Identity& identity(unsigned i) {
    static const std::vector<Identity> pool = [] {
        std::vector<Identity> ids(8);
        std::vector<std::thread> threads;
        for (auto& id : ids) threads.emplace_back([&id] { id.generate(); });
        for (auto& t : threads) t.join();
        return ids;
    }();
    return pool.at(i);
}
using testsupport::ip;
using testsupport::publicOf;
using testsupport::worldBytes;

// The shared key of two identities, as their Peer objects compute it.
inline void sharedKey(const Identity& self, const Identity& other, uint8_t key[32]) {
    ASSERT_TRUE(testsupport::sharedKey(self, other, key));
}

using Datagram = testsupport::Datagram;
using FakeHost = testsupport::InMemoryHost;

// A signed World whose roots are the given identities, each with one
// endpoint.
inline World makeWorld(uint64_t id, uint64_t timestamp, const std::vector<std::pair<Identity, InetAddress>>& roots,
                       const Identity& signer) {
    std::vector<Root> rs;
    for (const auto& r : roots) {
        Root root;
        root.identity = publicOf(r.first);
        root.stableEndpoints.push_back(r.second);
        rs.push_back(root);
    }
    return World::make(id, timestamp, signer.publicKey(), rs, signer);
}

// The text of a public network's configuration for one member.
inline std::string publicConfigText(uint64_t nwid, Address member, const char* name) {
    Dictionary d;
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%llx", (unsigned long long)nwid);
    d["nwid"] = hex;
    d["id"] = member.toString();
    d["p"] = "0";
    d["n"] = name;
    d["ts"] = "1";
    d["r"] = "1";
    return d.toString();
}

// Engines wired back to back: a datagram one sends to another's address
// arrives there from the sender's address. Datagrams to unknown addresses
// are kept in `lost`. Single-threaded; delivery order is send order.
class Fabric {
public:
    std::vector<std::unique_ptr<FakeHost>> hosts;
    std::vector<Datagram> lost;
    uint64_t now = T0;

    FakeHost& add(const Identity& id, const InetAddress& at, const std::string& world = std::string()) {
        hosts.emplace_back(new FakeHost());
        FakeHost& h = *hosts.back();
        h.address = at;
        if (!world.empty()) h.store["world"] = world;
        h.start(id, now);
        return h;
    }
    FakeHost* at(const InetAddress& a) {
        for (auto& h : hosts)
            if (h->address == a) return h.get();
        return nullptr;
    }
    // Delivers until quiet or `rounds` passes; returns datagrams delivered.
    // Each round also passes `hook` the datagram before delivery: returning
    // false drops it.
    template <typename Hook>
    size_t pump(Hook&& hook, unsigned rounds = 50) {
        size_t delivered = 0;
        for (unsigned r = 0; r < rounds; ++r) {
            bool any = false;
            for (auto& h : hosts) {
                for (Datagram& d : h->takeSent()) {
                    any = true;
                    FakeHost* to = at(d.remote);
                    if (!to) {
                        lost.push_back(d);
                        continue;
                    }
                    if (!hook(*h, *to, d)) continue;
                    ++delivered;
                    to->engine->processWirePacket(now, to->address, h->address, d.data.data(),
                                                  unsigned(d.data.size()));
                }
            }
            if (!any) break;
        }
        return delivered;
    }
    size_t pump() {
        return pump([](FakeHost&, FakeHost&, const Datagram&) { return true; });
    }
    void runTasks(uint64_t t) {
        now = t;
        for (auto& h : hosts) {
            uint64_t deadline = 0;
            h->engine->runBackgroundTasks(t, &deadline);
        }
    }
};

}  // namespace enginetest
}  // namespace kv

#endif
