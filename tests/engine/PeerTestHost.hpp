#ifndef KV_TESTS_ENGINE_PEERTESTHOST_HPP
#define KV_TESTS_ENGINE_PEERTESTHOST_HPP

// An in-memory host for one real NodeEngine: a data store in a map, sent
// datagrams captured in a list (nothing reaches a socket), and time moved
// by the test. Identities are generated once per process, in parallel.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/World.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace peertest {

// A realistic date: 2026-12-20 in ms.
constexpr uint64_t T0 = 1797724800000ULL;

inline const Identity& identity(unsigned i) {
    static std::vector<Identity> pool = [] {
        std::vector<Identity> ids(10);
        std::vector<std::thread> threads;
        for (auto& id : ids) threads.emplace_back([&id] { id.generate(); });
        for (auto& t : threads) t.join();
        return ids;
    }();
    return pool.at(i);
}
inline Identity publicOf(const Identity& id) { return Identity(id.toString(false)); }

inline InetAddress ip(const char* text, unsigned port) { return InetAddress::fromIpString(text, port); }

struct Datagram {
    InetAddress local, remote;
    std::vector<uint8_t> data;
    unsigned ttl;
};

class TestHost {
public:
    std::mutex mutex;  // guards store and sent: engines call back from any thread
    std::map<std::string, std::string> store;
    std::map<std::string, int> storeSecure;
    std::vector<Datagram> sent;
    int sendResult = 0;
    std::unique_ptr<NodeEngine> engine;

    TestHost() = default;
    ~TestHost() { stop(); }

    void start(const Identity& self, uint64_t now = T0) {
        store["identity.secret"] = self.toString(true);
        engine.reset(new NodeEngine(now, this, callbacks()));
    }
    void stop() { engine.reset(); }
    // Back to an empty store and no engine.
    void reset() {
        stop();
        std::lock_guard<std::mutex> l(mutex);
        store.clear();
        storeSecure.clear();
        sent.clear();
        sendResult = 0;
    }
    // Every operation stores its time; an empty datagram does nothing else.
    void setNow(uint64_t t) {
        static const uint8_t none[1] = {0};
        engine->processWirePacket(t, InetAddress(), InetAddress(), none, 0);
    }
    EngineContext& ctx() { return engine->context(); }
    PeerDirectory& dir() { return *ctx().peerDirectory; }

    bool has(const std::string& name) {
        std::lock_guard<std::mutex> l(mutex);
        return store.count(name) != 0;
    }
    std::string get(const std::string& name) {
        std::lock_guard<std::mutex> l(mutex);
        auto it = store.find(name);
        return it == store.end() ? std::string() : it->second;
    }
    void put(const std::string& name, const std::string& value) {
        std::lock_guard<std::mutex> l(mutex);
        store[name] = value;
    }
    std::vector<Datagram> takeSent() {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<Datagram> out;
        out.swap(sent);
        return out;
    }

    static EngineCallbacks callbacks() {
        EngineCallbacks cb;
        cb.stateGet = &stateGet;
        cb.statePut = &statePut;
        cb.sendWirePacket = &sendWire;
        cb.deliverFrame = [](NodeEngine*, void*, uint64_t, uint64_t, uint64_t, unsigned, unsigned, const void*,
                             unsigned) {};
        cb.configurePort = [](NodeEngine*, void*, uint64_t, PortOperation, const NetworkRecord*) { return 0; };
        cb.reportEvent = [](NodeEngine*, void*, EngineEvent, const void*) {};
        return cb;
    }

private:
    static long stateGet(NodeEngine*, void* user, const char* name, void* buf, unsigned long size,
                         unsigned long offset, unsigned long* total) {
        TestHost* h = static_cast<TestHost*>(user);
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
        TestHost* h = static_cast<TestHost*>(user);
        std::lock_guard<std::mutex> l(h->mutex);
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
        TestHost* h = static_cast<TestHost*>(user);
        std::lock_guard<std::mutex> l(h->mutex);
        Datagram d{InetAddress(*local), InetAddress(*remote),
                   std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len),
                   ttl};
        h->sent.push_back(std::move(d));
        return h->sendResult;
    }
};

// A signed World: roots from the identity pool with one loopback endpoint
// each, signed by `signer`, whose key also becomes the update key.
inline World makeWorld(uint64_t id, uint64_t timestamp, const std::vector<unsigned>& rootIds, const Identity& signer,
                       const Identity* nextKey = nullptr) {
    std::vector<Root> roots;
    for (unsigned i : rootIds) {
        Root r;
        r.identity = publicOf(identity(i));
        r.stableEndpoints.push_back(ip("127.0.0.1", 30000 + i));
        roots.push_back(r);
    }
    return World::make(id, timestamp, (nextKey ? *nextKey : signer).publicKey(), roots, signer);
}

inline std::string worldBytes(const World& w) {
    auto b = std::make_unique<WorldBuffer>();
    w.serialize(*b, false);
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

}  // namespace peertest
}  // namespace kv

#endif
