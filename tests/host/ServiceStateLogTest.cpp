/*
 * Checks the service's state log by comparing the exact text it writes. The fixture points Log at
 * a memory stream, and a fake control API backend supplies the status, peers and networks the log
 * asks for. A test builds a ServiceStateLog on that backend, calls started with a start time and
 * then polls with later times it passes in itself, so nothing waits on a real clock. Between polls
 * it edits the backend, and lines returns only the text added since it was last called.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/Log.hpp"
#include "host/ServiceStateLog.hpp"

namespace kv {
namespace {

// The engine's answers, set by the test between polls.
class FakeBackend : public ControlApiBackend {
public:
    // Offline at first, in World 0x77 with timestamp 1234. The expected texts below spell these
    // values out, so changing one here means changing them too.
    StatusRecord status{0x8056c2e21cULL, 0x77ULL, 1234, "pub", "sec", 0};
    std::vector<PeerRecord> peers;
    std::vector<NetworkRecord> networks;

    void queryStatus(StatusRecord* s) override { *s = status; }
    PeerList* queryPeers() override {
        // The array has one element more than the count, so it is not empty even without peers;
        // the count alone says how many entries are valid. The pointer stays in lists_ until it is
        // handed back.
        PeerList* l = new PeerList{new PeerRecord[peers.size() + 1], peers.size()};
        for (size_t i = 0; i < peers.size(); ++i) l->peers[i] = peers[i];
        lists_.push_back(l);
        return l;
    }
    NetworkList* queryNetworks() override {
        NetworkList* l = new NetworkList{new NetworkRecord[networks.size() + 1], networks.size()};
        for (size_t i = 0; i < networks.size(); ++i) l->networks[i] = networks[i];
        nlists_.push_back(l);
        return l;
    }
    // Both kinds of result come back as an untyped pointer, so the address is looked up in both
    // lists to find the type to delete. The entry is erased as well, so freeing one result twice
    // ends in the failure below, just like a foreign pointer.
    void freeQueryResult(void* r) override {
        for (auto it = lists_.begin(); it != lists_.end(); ++it)
            if (*it == r) {
                delete[] (*it)->peers;
                delete *it;
                lists_.erase(it);
                return;
            }
        for (auto it = nlists_.begin(); it != nlists_.end(); ++it)
            if (*it == r) {
                delete[] (*it)->networks;
                delete *it;
                nlists_.erase(it);
                return;
            }
        ADD_FAILURE() << "freed a result that was not handed out";
    }
    std::string joinNetwork(uint64_t) override { return std::string(); }
    void leaveNetwork(uint64_t) override {}
    std::string portDeviceName(uint64_t) override { return ""; }
    bool tcpFallbackActive() override { return false; }
    // The fixture owns the backend, so this runs after the test body and its log are gone and
    // catches a result leaked by any poll.
    ~FakeBackend() override {
        EXPECT_TRUE(lists_.empty() && nlists_.empty()) << "a query result was not freed";
    }

    static PeerRecord peer(uint64_t address, int role) {
        PeerRecord p{};
        p.address = address;
        p.role = role;
        p.pathCount = 1;
        auto* a = reinterpret_cast<sockaddr_in*>(&p.paths[0].address);
        a->sin_family = AF_INET;
        a->sin_port = htons(9993);
        a->sin_addr.s_addr = htonl(0x7f000001);
        return p;
    }
    static NetworkRecord network(uint64_t nwid, int status, int portError = 0) {
        NetworkRecord n;
        std::memset(&n, 0, sizeof(n));
        n.nwid = nwid;
        n.status = status;
        n.portError = portError;
        return n;
    }

private:
    std::vector<PeerList*> lists_;
    std::vector<NetworkList*> nlists_;
};

class ServiceStateLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Log::level();
        // The stream brings text_ and size_ up to date only on a flush or close, and may move the
        // buffer as it grows.
        sink_ = ::open_memstream(&text_, &size_);
        Log::setSink(sink_);
        Log::setLevel(LOG_LEVEL_INFO);
    }
    void TearDown() override {
        // Log must let go of the stream before it is closed, or a later message would go to a
        // closed FILE. The buffer is freed last because closing may still touch it, and it then
        // belongs to the caller.
        Log::setSink(nullptr);
        Log::setLevel(saved_);
        std::fclose(sink_);
        std::free(text_);
    }
    // The lines written since the last call.
    std::string lines() {
        std::fflush(sink_);
        std::string all(text_, size_);
        // The stream keeps everything written so far, so seen_ holds the length already returned
        // and the new text starts there.
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    FakeBackend backend_;
    LogLevel saved_ = LOG_DEFAULT_LEVEL;
    FILE* sink_ = nullptr;
    char* text_ = nullptr;
    size_t size_ = 0;
    size_t seen_ = 0;
};

// Milliseconds; the polls below are given as offsets from it.
constexpr uint64_t T0 = 1700000000000ULL;

TEST_F(ServiceStateLogTest, StartUpNamesIdentityPortWorldAndRoots) {
    ServiceStateLog log(backend_, "/srv/kv", 9993, [] {
        return std::vector<RootText>{{0x1111111111ULL, "127.0.0.1/9993,::1/9993"}, {0x2222222222ULL, "-"}};
    });
    log.started(T0);
    EXPECT_EQ(lines(),
              "kelvorin-one: info: node 8056c2e21c serving on UDP port 9993 (control API on 127.0.0.1/9993), home "
              "/srv/kv\n"
              "kelvorin-one: info: World 0000000000000077 of timestamp 1234\n"
              "kelvorin-one: info: root 1111111111 at 127.0.0.1/9993,::1/9993\n"
              "kelvorin-one: info: root 2222222222 at -\n");
}

// The steps build on each other: a change stays in the backend until a later step replaces it, so
// their order and times matter.
TEST_F(ServiceStateLogTest, ChangesAreLoggedOnceWithTheirReason) {
    ServiceStateLog log(backend_, "/srv/kv", 9993, nullptr);
    log.started(T0);
    // Drops the start-up lines, so that the first step starts from empty text.
    lines();
    struct Step {
        const char* label;
        uint64_t at;
        std::function<void(FakeBackend&)> change;
        std::string expected;
    } steps[] = {
        {"nothing changed", T0 + 1000, [](FakeBackend&) {}, ""},
        {"online", T0 + 2000, [](FakeBackend& b) { b.status.online = 1; },
         "kelvorin-one: info: ONLINE: a root answered\n"},
        {"polled again too soon", T0 + 2500, [](FakeBackend& b) { b.status.online = 0; }, ""},
        {"offline", T0 + 3000, [](FakeBackend&) {},
         "kelvorin-one: warn: OFFLINE: no root has answered recently (roots: none)\n"},
        {"joined", T0 + 4000,
         [](FakeBackend& b) { b.networks = {FakeBackend::network(0x8056c2e21c000001ULL, 0)}; },
         "kelvorin-one: info: joined network 8056c2e21c000001: REQUESTING_CONFIGURATION (waiting for controller "
         "8056c2e21c to send a configuration)\n"},
        {"port error", T0 + 5000,
         [](FakeBackend& b) { b.networks = {FakeBackend::network(0x8056c2e21c000001ULL, 4, -999)}; },
         "kelvorin-one: info: network 8056c2e21c000001: REQUESTING_CONFIGURATION -> PORT_ERROR (the local virtual "
         "port could not be set up (port error -999))\n"},
        {"peer met", T0 + 6000, [](FakeBackend& b) { b.peers = {FakeBackend::peer(0x3333333333ULL, 0)}; },
         "kelvorin-one: info: peer 3333333333 (LEAF) met at 127.0.0.1/9993\n"},
        {"left and lost", T0 + 7000,
         [](FakeBackend& b) {
             b.networks.clear();
             b.peers.clear();
         },
         "kelvorin-one: info: left network 8056c2e21c000001\nkelvorin-one: info: peer 3333333333 lost\n"},
        {"World changed", T0 + 8000, [](FakeBackend& b) { b.status.worldId = 0x78; },
         "kelvorin-one: info: World changed from 0000000000000077 to 0000000000000078 (timestamp 1234)\n"},
        {"asked for at once", T0 + 8100, [](FakeBackend& b) { b.networks = {FakeBackend::network(2, 1)}; }, ""},
    };
    // A poll 500 ms after the previous one logs nothing, yet its change is not lost: online is
    // cleared at T0 + 2500 and reported as OFFLINE by the poll at T0 + 3000. Likewise the network
    // added at T0 + 8100 is left for pollNow.
    for (Step& s : steps) {
        SCOPED_TRACE(s.label);
        s.change(backend_);
        log.poll(s.at);
        EXPECT_EQ(lines(), s.expected);
    }
    // A join through the control API is logged without waiting for the
    // next interval.
    log.pollNow(T0 + 8200);
    EXPECT_EQ(lines(), "kelvorin-one: info: joined network 0000000000000002: OK (configured)\n");
}

TEST_F(ServiceStateLogTest, NeverOnlineAfterAMinuteSaysWhereTheWorldGoesOnce) {
    // Hides the informational start-up lines, leaving only the warning under test.
    Log::setLevel(LOG_LEVEL_WARN);
    ServiceStateLog log(backend_, "/srv/kv", 9993, [] { return std::vector<RootText>{{1, "127.0.0.1/9993"}}; });
    log.started(T0);
    // One second short of the minute stays silent; exactly 60000 ms after started is enough for
    // the hint.
    log.poll(T0 + 59000);
    EXPECT_EQ(lines(), "");
    log.poll(T0 + 60000);
    const std::string hint = lines();
    EXPECT_NE(hint.find("still OFFLINE after 60 s: no root of World 0000000000000077 answered (roots: "
                        "127.0.0.1/9993)"),
              std::string::npos)
        << hint;
    EXPECT_NE(hint.find("put their World file as \"world\" in /srv/kv"), std::string::npos) << hint;
    // Another minute offline must not repeat the hint.
    log.poll(T0 + 120000);
    EXPECT_EQ(lines(), "");
}

}  // namespace
}  // namespace kv
