#ifndef KV_TESTS_ENGINE_NODEENGINETESTHOST_HPP
#define KV_TESTS_ENGINE_NODEENGINETESTHOST_HPP

// In-memory hosts for real engines: a data store in a map, datagrams
// captured (nothing reaches a socket), events recorded, time moved by the
// test; and a fabric that wires several engines back to back by their
// addresses. Identities are generated once per process, in parallel.

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "engine/EngineContext.hpp"
#include "engine/EngineTypes.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/World.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace enginetest {

// 2026-12-20 00:00 UTC in ms.
constexpr uint64_t T0 = 1797724800000ULL;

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
inline Identity publicOf(const Identity& id) { return Identity(id.toString(false)); }
inline InetAddress ip(const char* text, unsigned port) { return InetAddress::fromIpString(text, port); }

// The shared key of two identities, as their Peer objects compute it.
inline void sharedKey(const Identity& self, const Identity& other, uint8_t key[32]) {
    ASSERT_TRUE(self.agree(other, key, 32));
}

struct Datagram {
    InetAddress local, remote;
    std::vector<uint8_t> data;
    unsigned ttl;
};

class FakeHost {
public:
    std::mutex mutex;  // guards everything below; engines call back from any thread
    std::map<std::string, std::string> store;
    std::map<std::string, int> storeSecure;
    std::set<std::string> failPut;  // statePut of these names fails
    std::vector<std::string> putLog;
    std::vector<Datagram> sent;
    std::vector<EngineEvent> events;
    struct Frame {
        uint64_t nwid, from, to;
        unsigned etherType;
        std::vector<uint8_t> data;
    };
    std::vector<Frame> frames;
    int sendResult = 0;
    std::unique_ptr<NodeEngine> engine;
    InetAddress address;  // where the fabric reaches this host

    ~FakeHost() { engine.reset(); }

    void start(const Identity& self, uint64_t now = T0) {
        store["identity.secret"] = self.toString(true);
        engine.reset(new NodeEngine(now, this, callbacks()));
    }
    EngineContext& ctx() { return engine->context(); }
    PeerDirectory& dir() { return *ctx().peerDirectory; }
    // Every operation stores its time; an empty datagram does nothing else.
    void setNow(uint64_t t) {
        static const uint8_t none[1] = {0};
        engine->processWirePacket(t, InetAddress(), InetAddress(), none, 0);
    }
    std::vector<Datagram> takeSent() {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<Datagram> out;
        out.swap(sent);
        return out;
    }
    size_t countEvents(EngineEvent e) {
        std::lock_guard<std::mutex> l(mutex);
        return size_t(std::count(events.begin(), events.end(), e));
    }

    static EngineCallbacks callbacks() {
        EngineCallbacks cb;
        cb.stateGet = &stateGet;
        cb.statePut = &statePut;
        cb.sendWirePacket = &sendWire;
        cb.deliverFrame = [](NodeEngine*, void* user, uint64_t nwid, uint64_t from, uint64_t to, unsigned et,
                             unsigned, const void* data, unsigned len) {
            FakeHost* h = static_cast<FakeHost*>(user);
            std::lock_guard<std::mutex> l(h->mutex);
            const uint8_t* d = static_cast<const uint8_t*>(data);
            h->frames.push_back(Frame{nwid, from, to, et, std::vector<uint8_t>(d, d + len)});
        };
        cb.configurePort = [](NodeEngine*, void*, uint64_t, PortOperation, const NetworkRecord*) { return 0; };
        cb.reportEvent = [](NodeEngine*, void* user, EngineEvent e, const void*) {
            FakeHost* h = static_cast<FakeHost*>(user);
            std::lock_guard<std::mutex> l(h->mutex);
            h->events.push_back(e);
        };
        return cb;
    }

private:
    static long stateGet(NodeEngine*, void* user, const char* name, void* buf, unsigned long size,
                         unsigned long offset, unsigned long* total) {
        FakeHost* h = static_cast<FakeHost*>(user);
        std::lock_guard<std::mutex> l(h->mutex);
        auto it = h->store.find(name);
        if (it == h->store.end() || offset >= it->second.size()) return -1;
        *total = it->second.size();
        const unsigned long n = std::min<unsigned long>(size, it->second.size() - offset);
        std::memcpy(buf, it->second.data() + offset, n);
        return long(n);
    }
    static int statePut(NodeEngine*, void* user, const char* name, const void* data, unsigned long len,
                        int secure) {
        FakeHost* h = static_cast<FakeHost*>(user);
        std::lock_guard<std::mutex> l(h->mutex);
        h->putLog.push_back(name);
        if (h->failPut.count(name)) return -1;
        if (!data) {
            h->store.erase(name);
            h->storeSecure.erase(name);
        } else {
            h->store[name].assign(static_cast<const char*>(data), len);
            h->storeSecure[name] = secure;
        }
        return 0;
    }
    static int sendWire(NodeEngine*, void* user, const struct sockaddr_storage* local,
                        const struct sockaddr_storage* remote, const void* data, unsigned len, unsigned ttl) {
        FakeHost* h = static_cast<FakeHost*>(user);
        std::lock_guard<std::mutex> l(h->mutex);
        const uint8_t* d = static_cast<const uint8_t*>(data);
        h->sent.push_back(Datagram{InetAddress(*local), InetAddress(*remote), std::vector<uint8_t>(d, d + len), ttl});
        return h->sendResult;
    }
};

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

inline std::string worldBytes(const World& w) {
    auto b = std::make_unique<WorldBuffer>();
    w.serialize(*b, false);
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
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
