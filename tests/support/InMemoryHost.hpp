#ifndef KV_TESTS_SUPPORT_INMEMORYHOST_HPP
#define KV_TESTS_SUPPORT_INMEMORYHOST_HPP

// An in-memory host for real engines in unit tests, fuzz targets and
// benchmarks: the data store is a map, and datagrams, frames, port
// operations and events are recorded, never reaching a socket or a port.
// Time is whatever the caller passes. Beside it, the packet helpers every
// such harness needs: what a known peer would seal, and opening what the
// engine sealed for one. Header-only: tests/support is linked into nothing.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Buffer.hpp"
#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "engine/EngineContext.hpp"
#include "engine/EngineTypes.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/World.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace testsupport {

// 2026-12-20 00:00 UTC in ms, a realistic date for the engine's clock.
constexpr uint64_t TEST_T0_MS = 1797724800000ULL;

inline Identity publicOf(const Identity& id) { return Identity(id.toString(false)); }
inline InetAddress ip(const char* text, unsigned port) { return InetAddress::fromIpString(text, port); }
// 127.0.0.<i+1>:9993, the direct path hand-made peers are given.
inline InetAddress loopbackPath(unsigned i) {
    const uint8_t b[4] = {127, 0, 0, uint8_t(i + 1)};
    return InetAddress(b, 4, 9993);
}
inline std::string asString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string worldBytes(const World& w) {
    auto b = std::make_unique<WorldBuffer>();
    w.serialize(*b, false);
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

class InMemoryHost {
public:
    struct Datagram {
        InetAddress local, remote;
        std::vector<uint8_t> data;
        unsigned ttl;
    };
    struct Frame {
        uint64_t nwid, from, to;
        unsigned etherType, vlan;
        std::vector<uint8_t> data;
    };
    struct PortCall {
        uint64_t nwid;
        PortOperation op;
        int32_t status, type, bridge, enabled;
        uint64_t revision;
        uint32_t groups;
    };

    // Guards the store and the records: engines call back from their own
    // threads. A test reads the fields directly only while none runs.
    // The maps compare transparently, so a callback's lookup by the
    // engine's name allocates nothing (benchmarks count allocations).
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> store;
    std::map<std::string, int, std::less<>> storeSecure;
    std::set<std::string, std::less<>> failPut;  // statePut of these names fails
    std::vector<std::string> putLog;
    std::vector<Datagram> sent;
    std::vector<Frame> frames;
    std::vector<PortCall> ports;
    std::vector<EngineEvent> events;
    int sendResult = 0;  // what sendWirePacket returns
    int portResult = 0;  // what configurePort returns
    InetAddress address;  // where a fabric reaches this host

    // Harness modes, set before the engine starts.
    // false: datagrams are only counted; frames, port calls, events and the
    // put log are dropped. For loops that would otherwise grow without end.
    bool keepRecords = true;
    // false: statePut succeeds and stores nothing, so the store holds only
    // what the harness put there (and host memory stays out of a figure).
    bool keepWrites = true;
    // Reads every byte handed over, so a sanitizer sees a pointer past a
    // buffer even where nothing is recorded.
    bool touchData = false;
    // Above 0: a write to a store holding more objects than this first
    // drops the object with the lowest name.
    size_t storeLimit = 0;

    // Counted in every mode, exact while one thread drives the engine (the
    // benchmarks and fuzz targets); concurrent senders may lose counts.
    // Relaxed load and store rather than an atomic add, so a benchmark pays
    // what a plain counter costs; atomic, so threaded tests do not race.
    std::atomic<uint64_t> sentCount{0};
    std::atomic<uint64_t> sentBytes{0};

    std::unique_ptr<NodeEngine> engine;

    InMemoryHost() = default;
    InMemoryHost(const InMemoryHost&) = delete;
    InMemoryHost& operator=(const InMemoryHost&) = delete;
    // The engine goes first: it may still call back while it shuts down.
    ~InMemoryHost() { stop(); }

    // An engine over this host, which must outlive it.
    std::unique_ptr<NodeEngine> newEngine(uint64_t now) {
        return std::unique_ptr<NodeEngine>(new NodeEngine(now, this, callbacks()));
    }
    // Stores the identity and starts `engine` with it.
    void start(const std::string& identitySecret, uint64_t now = TEST_T0_MS) {
        store["identity.secret"] = identitySecret;
        engine = newEngine(now);
    }
    void start(const Identity& self, uint64_t now = TEST_T0_MS) { start(self.toString(true), now); }
    void stop() { engine.reset(); }
    // Back to an empty store, no records and no engine.
    void reset() {
        stop();
        std::lock_guard<std::mutex> l(mutex);
        store.clear();
        storeSecure.clear();
        failPut.clear();
        putLog.clear();
        sent.clear();
        frames.clear();
        ports.clear();
        events.clear();
        sendResult = 0;
        portResult = 0;
    }

    EngineContext& ctx() { return engine->context(); }
    PeerDirectory& dir() { return *ctx().peerDirectory; }
    // Every engine operation stores its time; an empty datagram does
    // nothing else.
    void setNow(uint64_t t) {
        static const uint8_t none[1] = {0};
        engine->processWirePacket(t, InetAddress(), InetAddress(), none, 0);
    }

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
    size_t countEvents(EngineEvent e) {
        std::lock_guard<std::mutex> l(mutex);
        return size_t(std::count(events.begin(), events.end(), e));
    }

    static EngineCallbacks callbacks() {
        return EngineCallbacks{stateGet, statePut, sendWire, deliverFrame, configurePort, reportEvent};
    }

private:
    static InMemoryHost& of(void* user) { return *static_cast<InMemoryHost*>(user); }
    static void touch(const void* data, unsigned len) {
        volatile uint8_t sink = 0;
        for (unsigned i = 0; i < len; ++i) sink = sink ^ static_cast<const uint8_t*>(data)[i];
    }

    static long stateGet(NodeEngine*, void* user, const char* name, void* buf, unsigned long size,
                         unsigned long offset, unsigned long* total) {
        InMemoryHost& h = of(user);
        std::lock_guard<std::mutex> l(h.mutex);
        auto it = h.store.find(name);
        if (it == h.store.end()) return -1;
        *total = it->second.size();
        if (offset >= it->second.size()) return 0;
        const unsigned long n = std::min<unsigned long>(size, it->second.size() - offset);
        std::memcpy(buf, it->second.data() + offset, n);
        return long(n);
    }
    static int statePut(NodeEngine*, void* user, const char* name, const void* data, unsigned long len,
                        int secure) {
        InMemoryHost& h = of(user);
        std::lock_guard<std::mutex> l(h.mutex);
        if (h.keepRecords) h.putLog.push_back(name);
        if (h.failPut.find(name) != h.failPut.end()) return -1;
        if (!h.keepWrites) return 0;
        if (h.storeLimit > 0 && h.store.size() > h.storeLimit) {
            h.storeSecure.erase(h.store.begin()->first);
            h.store.erase(h.store.begin());
        }
        if (!data) {
            h.store.erase(name);
            h.storeSecure.erase(name);
        } else {
            h.store[name].assign(static_cast<const char*>(data), len);
            h.storeSecure[name] = secure;
        }
        return 0;
    }
    static int sendWire(NodeEngine*, void* user, const struct sockaddr_storage* local,
                        const struct sockaddr_storage* remote, const void* data, unsigned len, unsigned ttl) {
        InMemoryHost& h = of(user);
        h.sentCount.store(h.sentCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        h.sentBytes.store(h.sentBytes.load(std::memory_order_relaxed) + len, std::memory_order_relaxed);
        if (h.touchData) touch(data, len);
        if (!h.keepRecords) return h.sendResult;
        const uint8_t* d = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> l(h.mutex);
        h.sent.push_back(Datagram{InetAddress(*local), InetAddress(*remote), std::vector<uint8_t>(d, d + len), ttl});
        return h.sendResult;
    }
    static void deliverFrame(NodeEngine*, void* user, uint64_t nwid, uint64_t from, uint64_t to, unsigned etherType,
                             unsigned vlan, const void* data, unsigned len) {
        InMemoryHost& h = of(user);
        if (h.touchData) touch(data, len);
        if (!h.keepRecords) return;
        const uint8_t* d = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> l(h.mutex);
        h.frames.push_back(Frame{nwid, from, to, etherType, vlan, std::vector<uint8_t>(d, d + len)});
    }
    static int configurePort(NodeEngine*, void* user, uint64_t nwid, PortOperation op, const NetworkRecord* r) {
        InMemoryHost& h = of(user);
        std::lock_guard<std::mutex> l(h.mutex);
        if (h.keepRecords && r)
            h.ports.push_back(PortCall{nwid, op, r->status, r->type, r->bridge, r->enabled, r->netconfRevision,
                                       r->multicastSubscriptionCount});
        return h.portResult;
    }
    static void reportEvent(NodeEngine*, void* user, EngineEvent e, const void*) {
        InMemoryHost& h = of(user);
        std::lock_guard<std::mutex> l(h.mutex);
        if (h.keepRecords) h.events.push_back(e);
    }
};

using Datagram = InMemoryHost::Datagram;

// The key two identities share, as their Peer objects compute it.
inline bool sharedKey(const Identity& self, const Identity& other, uint8_t key[32]) {
    return self.agree(other, key, 32);
}

// The OK to a HELLO (in-reply-to packet id 1, protocol 5, version 1.1.0)
// that `from` sends `to`, reflecting `reflected` as to's address as seen:
// delivered directly, it gives `to` a confirmed path to `from`. The payload
// alone, and the whole packet unsealed.
inline std::vector<uint8_t> okToHelloPayload(uint64_t timestamp, const InetAddress& reflected) {
    Buffer<64> b;
    b.append(uint8_t(OP_HELLO));
    b.append(uint64_t(1));
    b.append(timestamp);
    const uint8_t versions[] = {5, 1, 1, 0, 0};
    b.append(versions, sizeof(versions));
    reflected.serialize(b);
    b.append(uint16_t(0));
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}
inline Packet okToHello(const Identity& from, const Identity& to, uint64_t timestamp, const InetAddress& reflected) {
    Packet ok(1, to.address(), from.address(), OP_OK);
    const std::vector<uint8_t> payload = okToHelloPayload(timestamp, reflected);
    ok.append(payload.data(), unsigned(payload.size()));
    return ok;
}

// Seals `p` as `from` would for `to`.
inline void sealAs(Packet& p, const Identity& from, const Identity& to, bool encryptPayload = true) {
    uint8_t key[32];
    from.agree(to, key, 32);
    p.seal(key, encryptPayload);
}

// The whole packets in `sent` to `path` for `destination`, opened with
// `key` (the recipient's view of the shared key) and decompressed, in send
// order. Heads of fragmented packets, fragments and packets that fail the
// MAC or decompression are left out; op >= 0 keeps only that opcode.
inline std::vector<Packet> openSent(const std::vector<Datagram>& sent, const InetAddress& path,
                                    const Address& destination, const uint8_t key[32], int op = -1) {
    std::vector<Packet> out;
    for (const Datagram& d : sent) {
        if (d.remote != path || d.data.size() < PACKET_MIN_LENGTH) continue;
        Packet p(d.data.data(), unsigned(d.data.size()));
        if (p[13] == FRAGMENT_INDICATOR || p.isFragmented() || p.destination() != destination) continue;
        if (!p.unseal(key) || !p.decompressPayload()) continue;
        if (op < 0 || p.opcode() == Opcode(op)) out.push_back(p);
    }
    return out;
}

}  // namespace testsupport
}  // namespace kv

#endif
