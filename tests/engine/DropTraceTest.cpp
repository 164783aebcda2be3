/*
 * Runs a NodeEngine on a small in-memory host and checks that four unacceptable datagrams each
 * produce exactly one TRACE event with the expected text. The callbacks are static functions that
 * get their TraceHost back through the user pointer. State written into its map before the engine
 * is built is therefore what the engine reads, which is how one peer becomes known without any
 * exchange of packets.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/Identity.hpp"
#include "core/Utils.hpp"
#include "engine/NodeEngine.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace {

constexpr uint64_t T0 = 1700000000000ULL;

// A host that keeps its data store in memory and records the TRACE texts;
// nothing is ever sent anywhere.
struct TraceHost {
    std::map<std::string, std::string> store;
    std::vector<std::string> traces;

    // Returns -1 for a missing name, 0 once the offset reaches the end, and otherwise the number
    // of bytes copied, with the full size in total. A 10-byte value read 8 bytes at a time gives 8
    // at offset 0, 2 at offset 8 and 0 at offset 10.
    static long stateGet(NodeEngine*, void* user, const char* name, void* buf, unsigned long size,
                         unsigned long offset, unsigned long* total) {
        auto& s = static_cast<TraceHost*>(user)->store;
        const auto it = s.find(name);
        if (it == s.end()) return -1;
        *total = it->second.size();
        // This also keeps the unsigned subtraction on the next line from wrapping around.
        if (offset >= it->second.size()) return 0;
        const unsigned long n = std::min<unsigned long>(size, it->second.size() - offset);
        std::memcpy(buf, it->second.data() + offset, n);
        return long(n);
    }
    static int statePut(NodeEngine*, void* user, const char* name, const void* data, unsigned long len, int) {
        auto& s = static_cast<TraceHost*>(user)->store;
        // Null data or a zero length deletes the entry, so the map never holds an empty value
        // through this call.
        if (!data || !len) s.erase(name);
        else s[name].assign(static_cast<const char*>(data), len);
        return 0;
    }
    static int send(NodeEngine*, void*, const struct sockaddr_storage*, const struct sockaddr_storage*, const void*,
                    unsigned, unsigned) {
        return 0;
    }
    static void frame(NodeEngine*, void*, uint64_t, uint64_t, uint64_t, unsigned, unsigned, const void*, unsigned) {}
    static int port(NodeEngine*, void*, uint64_t, PortOperation, const NetworkRecord*) { return 0; }
    static void event(NodeEngine*, void* user, EngineEvent e, const void* data) {
        // The data of a TRACE event is taken as NUL-terminated text and copied, so it outlives the
        // callback.
        if (e == EngineEvent::TRACE && data) static_cast<TraceHost*>(user)->traces.push_back(static_cast<const char*>(data));
    }
    // The initialisers are positional, so their order has to match the members of EngineCallbacks.
    static EngineCallbacks callbacks() { return EngineCallbacks{stateGet, statePut, send, frame, port, event}; }
};

// Each kind of drop the router and the decoder make says why, once, through
// the engine's TRACE event; the host decides whether anyone sees it.
TEST(DropTraceTest, EachDropSaysWhy) {
    // Declared before the engine, so it is destroyed after it and the pointer the engine holds
    // stays valid.
    TraceHost host;
    Identity peer;
    peer.generate();
    Identity stranger;
    stranger.generate();
    char name[32];
    // The precision pads the address to ten hex digits: 0x1a becomes 000000001a. An unpadded name
    // would miss the entry for addresses with leading zeros.
    Utils::snprintf(name, sizeof(name), "iddb.d/%.10llx", static_cast<unsigned long long>(peer.address().toInt()));
    host.store[name] = peer.toString(false);  // known, so its packets are unsealed
    NodeEngine engine(T0, &host, TraceHost::callbacks());
    const Address self = engine.identity().address();

    const uint8_t shortDatagram[5] = {1, 2, 3, 4, 5};
    // The destination comes before the source, so this packet is addressed to the stranger and
    // names the engine itself as its sender.
    Packet fromSelf(1, stranger.address(), self, OP_NOP);
    Packet relayedTooOften(2, stranger.address(), peer.address(), OP_NOP);
    for (int i = 0; i < 3; ++i) relayedTooOften.incrementHops();
    Packet badSeal(3, self, peer.address(), OP_NOP);
    uint8_t wrongKey[32] = {};
    // Passing false leaves the payload unencrypted, so the refusal rests on authentication alone.
    badSeal.seal(wrongKey, false);

    struct Row {
        const char* label;
        const void* data;
        unsigned length;
        std::string trace;
    } rows[] = {
        {"too short", shortDatagram, sizeof(shortDatagram), "dropped datagram: too short or of no known kind"},
        {"our own address as source", fromSelf.data(), fromSelf.size(), "dropped packet: claims to come from this node"},
        {"relayed past the hop limit", relayedTooOften.data(), relayedTooOften.size(),
         "dropped packet: relayed too many times"},
        {"sealed with the wrong key", badSeal.data(), badSeal.size(), "dropped packet: failed authentication"},
    };
    const InetAddress local = InetAddress::fromString("10.0.0.2/9993");
    const InetAddress remote = InetAddress::fromString("10.0.0.3/9993");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Discards traces from the engine's start and from earlier rows. The comparison covers the
        // whole list, so a missing, repeated or differing text fails.
        host.traces.clear();
        engine.processWirePacket(T0, local, remote, row.data, row.length);
        EXPECT_EQ(host.traces, std::vector<std::string>{row.trace});
    }
}

}  // namespace
}  // namespace kv
