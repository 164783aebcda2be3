#ifndef KV_TESTS_VNET_VNETFIXTURE_HPP
#define KV_TESTS_VNET_VNETFIXTURE_HPP

// An engine over an in-memory host, with hand-made peers whose
// packets the test can open: every datagram the engine hands to the host is
// kept, and packetsTo() unseals those addressed to one peer with that
// peer's own view of the shared key.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "engine/EngineContext.hpp"
#include "engine/EngineTypes.hpp"
#include "engine/LocalController.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "tests/support/InMemoryHost.hpp"
#include "wire/Packet.hpp"

namespace kvtest {

// Identities are slow to make: three per process, made in parallel once.
// 0 is the engine's own, 1 and 2 are peers.
const kv::Identity& testIdentity(unsigned i);

using FakeHost = kv::testsupport::InMemoryHost;

// An in-process controller that answers what the test tells it to.
struct FakeController : kv::LocalController {
    int result = kv::LOCAL_CONTROLLER_OK;
    kv::Dictionary answer;
    unsigned calls = 0;
    uint64_t lastNwid = 0;
    kv::Address lastRequester;
    kv::InetAddress lastFrom;
    kv::Dictionary lastMetadata;
    bool throws = false;
    int answerConfigRequest(const kv::InetAddress& from, const kv::Identity&, const kv::Identity& requester,
                            uint64_t nwid, const kv::Dictionary& metadata, kv::Dictionary& out) override {
        ++calls;
        lastNwid = nwid;
        lastRequester = requester.address();
        lastFrom = from;
        lastMetadata = metadata;
        if (throws) throw std::runtime_error("controller failure");
        out = answer;
        return result;
    }
};

class VnetFixture : public ::testing::Test {
public:
    static constexpr uint64_t T0 = 1766200000000ULL;  // a realistic date, ms

protected:
    void SetUp() override;
    void TearDown() override;

    kv::NodeEngine& engine() { return *engine_; }
    kv::EngineContext& ctx() { return engine_->context(); }
    uint64_t self() const { return testIdentity(0).address().toInt(); }
    // Stores the time in the engine (a datagram too short to be anything).
    void setNow(uint64_t now);

    // Makes identity i a known peer with a live direct path at 127.0.0.<i+1>.
    kv::RefPtr<kv::Peer> addPeer(unsigned i);
    static kv::InetAddress pathOf(unsigned i);
    // Sent packets to peer i, unsealed and decompressed, in order. Clears
    // nothing; forget() empties the record.
    std::vector<kv::Packet> packetsTo(unsigned i) const;
    std::vector<kv::Packet> packetsTo(unsigned i, kv::Opcode op) const;
    void forget() { host_.sent.clear(); host_.ports.clear(); host_.frames.clear(); }

    // Configuration text for network nwid issued to `target`.
    static kv::Dictionary configFor(uint64_t nwid, uint64_t target,
                                    const std::map<std::string, std::string>& extra = {});
    // A network id whose controller is identity i.
    static uint64_t networkOf(unsigned i, uint64_t low = 1) {
        return (testIdentity(i).address().toInt() << 24) | low;
    }

    FakeHost host_;
    std::unique_ptr<kv::NodeEngine> engine_;
};

}  // namespace kvtest

#endif
