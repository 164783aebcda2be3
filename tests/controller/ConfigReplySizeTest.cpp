// The longest configuration a member can receive in one reply: one of
// exactly that length arrives (compressed on the way), one byte more is
// never sent.
#include <cstring>

#include "controller/NetworkController.hpp"
#include "sim/ScenarioSupport.hpp"
#include "engine/NetworkOpcodes.hpp"

namespace kv {
namespace sim {
namespace {

// Hands out a public configuration padded to a chosen text length with a
// key members do not read.
class PaddedController : public LocalController {
public:
    // Length of the whole serialised text, not of the padding. It must be at least the unpadded
    // size, because the subtraction below is unsigned.
    size_t length = 0;
    int answerConfigRequest(const InetAddress&, const Identity&, const Identity& requester, uint64_t nwid,
                            const Dictionary&, Dictionary& out) override {
        char id[24];
        std::snprintf(id, sizeof(id), "%.10llx", static_cast<unsigned long long>(requester.address().toInt()));
        char nw[24];
        std::snprintf(nw, sizeof(nw), "%llx", static_cast<unsigned long long>(nwid));
        out = Dictionary();
        out["nwid"] = nw;
        out["id"] = id;
        out["p"] = "0";
        out["zz"] = "";
        // Measured with zz present but empty, so its key and separators are already counted. If
        // base were 60 and length 1000, 940 letters would be added and the text would come to
        // 1000.
        const size_t base = out.toString().size();
        out["zz"] = std::string(length - base, 'k');
        // Says OK for the oversized text as well, so withholding that reply is up to the caller.
        return LOCAL_CONTROLLER_OK;
    }
};

TEST(ConfigReplySizeTest, LongestConfigurationArrivesAndOneByteMoreIsNotSent) {
    EXPECT_EQ(NetworkController::maxConfigText(), CONFIG_REPLY_MAX_TEXT_LENGTH);
    for (size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra ? "one byte over" : "at the limit");
        Simulation sim(SimOptions().roots(1));
        SimNode& ctlNode = sim.addLeaf("controller");
        SimNode& member = sim.addLeaf("member");
        PaddedController ctl;
        ctl.length = CONFIG_REPLY_MAX_TEXT_LENGTH + extra;
        ctlNode.engine().setLocalController(&ctl);
        // The upper 40 bits name the controller and the low 24 number the network: address
        // 0x0123456789 gives 0x0123456789000042.
        const uint64_t nwid = (ctlNode.address() << 24) | 0x42;
        SIM_ASSERT_UNTIL(sim, 20000, "online", [&] { return member.online() && ctlNode.online(); });
        ASSERT_EQ(ResultCode::OK, member.engine().joinNetwork(nwid));
        char conf[64];
        std::snprintf(conf, sizeof(conf), "networks.d/%.16llx.conf", static_cast<unsigned long long>(nwid));
        // Kept as a result rather than asserted, because the pass with the extra byte is meant to
        // run into the timeout.
        const SimWait w = sim.runUntil([&] { return member.store()[conf].size() > 1; }, 30000, "configuration stored");
        // Matching both sender and source leaves out copies passed on by the root; the size check
        // comes before payload[0] is read.
        const auto replies = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
            return r.from == &ctlNode && d.source == ctlNode.address() && d.opcode == OP_OK &&
                   d.payload.size() > 1 && d.payload[0] == OP_CONFIG_REQUEST;
        });
        if (extra) {
            EXPECT_FALSE(w.ok) << "a configuration over the limit reached the member";
            EXPECT_TRUE(replies.empty());
        } else {
            ASSERT_TRUE(w.ok) << w.report;
            EXPECT_EQ(CONFIG_REPLY_MAX_TEXT_LENGTH, member.store()[conf].size());
            ASSERT_FALSE(replies.empty());
            EXPECT_LT(replies.front()->bytes.size(), size_t(CONFIG_REPLY_MAX_TEXT_LENGTH / 4)) << "sent uncompressed";
        }
        // ctl is declared after sim and so is destroyed first; the engine must not keep its
        // address.
        ctlNode.engine().setLocalController(nullptr);
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
