/*
 * Runs ServiceHost against real files, sockets and threads, with a fresh home folder for each
 * test. One fixture creates a host and calls its methods directly; the other lets it serve on its
 * own thread and talks to it over the local HTTP control port with the token read from the home.
 * Files that the service should find are put there before it starts. Virtual network ports come
 * from a factory set for the whole process, which some tests replace with a recording fake.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/HttpClient.hpp"
#include "core/Utils.hpp"
#include "host/OrderedWorkers.hpp"
#include "host/OsUtils.hpp"
#include "host/ServiceHost.hpp"
#include "tests/host/UdpTestSockets.hpp"

namespace kv {
namespace {

// The result of the read is dropped, so the caller gets just the text. start() relies on this when
// it asks for a token file that may not exist yet.
std::string slurp(const std::string& path) {
    std::string out;
    OsUtils::readFile(path, out);
    return out;
}

// Gives just the permission bits, and 0 when the path cannot be examined, so a missing file fails
// a comparison with 0600.
unsigned modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

class ServiceHostTest : public ::testing::Test {
protected:
    // The home is a folder inside the test's own temporary directory, so a
    // path that escapes the home still lands in a place this test owns.
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char name[] = "/tmp/kv-servicehost-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        home_ = root_ + "/home";
        ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    }
    void TearDown() override {
        // The host goes first, while its home still exists. The factory is static and would
        // otherwise carry a fake over into the next test. The error code keeps a failed cleanup
        // from throwing.
        host_.reset();
        ServiceHost::setPortFactory(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // The new host is created before reset destroys the old one, so for a moment both exist. A
    // caller that wants the port of the current host must therefore reset host_ first. References
    // from an earlier call are dead after this one.
    ServiceHost& make(unsigned port = 0) {
        host_.reset(ServiceHost::create(home_, port));
        return *host_;
    }

    std::string root_;
    std::string home_;
    std::unique_ptr<ServiceHost> host_;
};

// ---- binding ----

TEST_F(ServiceHostTest, RandomPortInItsRangeAndWrittenToThePortFile) {
    for (int i = 0; i < 3; ++i) {
        ServiceHost& h = make(0);
        EXPECT_GE(h.port(), 40000u);
        EXPECT_LE(h.port(), 65499u);
        // The file holds the decimal number and nothing else, not even a newline, so other
        // programs can find a port that was drawn at random.
        EXPECT_EQ(slurp(home_ + "/kelvorin-one.port"), std::to_string(h.port()));
    }
}

// Every datagram leaves with 255 hops unless it asks for fewer, before and
// after one that does: a low TTL (NAT traversal) belongs to its datagram.
TEST_F(ServiceHostTest, DatagramsLeaveWith255HopsAroundALowTtlSend) {
    ServiceHost& h = make(0);
    InetAddress to;
    const int rx = loopbackReceiver(to);
    ASSERT_GE(rx, 0);
    // sendWirePacket gets a whole sockaddr_storage, so the shorter IPv4 address is copied into a
    // zeroed one.
    struct sockaddr_storage remote;
    std::memset(&remote, 0, sizeof(remote));
    std::memcpy(&remote, to.asSockaddr(), to.sockaddrLength());
    // 0 asks for nothing and gives 255, as does 1000, which is more than the hop field can hold.
    // The zeros after 2 and 7 would show it if a low value stayed set on the socket.
    const struct {
        unsigned ttl;
        int expected;
    } rows[] = {{0, 255}, {2, 2}, {0, 255}, {0, 255}, {1000, 255}, {7, 7}, {0, 255}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ttl);
        ASSERT_EQ(h.sendWirePacket(&remote, "hops", 4, r.ttl), 0);
        char got[8] = {};
        // Read after each send, so that every datagram is matched with its own row.
        EXPECT_EQ(receivedTtl(rx, got, sizeof(got)), r.expected);
        EXPECT_EQ(std::string(got, 4), "hops");
    }
    ::close(rx);
}

// A socket of our own holding one of the service's addresses.
int occupy(int family, int type, const char* ip, unsigned port) {
    const int fd = ::socket(family, type, 0);
    const int one = 1;
    // Without this, binding "::" could take the IPv4 side of the port too, and the rows where just
    // IPv6 is taken would fail for the wrong reason.
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    const InetAddress a = InetAddress::fromIpString(ip, port);
    if (::bind(fd, a.asSockaddr(), a.sockaddrLength()) != 0) {
        ::close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) ::listen(fd, 1);
    return fd;
}

// A missing IPv4 address, UDP or TCP, makes creation throw; a missing IPv6 one does not. With a
// given port there is no second draw, so the error reaches the caller.
TEST_F(ServiceHostTest, GivenPortIsTriedOnceAndOnlyIpv4IsRequired) {
    const struct {
        const char* label;
        int family, type;
        const char* ip;
        bool created;
    } cases[] = {
        {"UDP 0.0.0.0 taken", AF_INET, SOCK_DGRAM, "0.0.0.0", false},
        {"TCP 127.0.0.1 taken", AF_INET, SOCK_STREAM, "127.0.0.1", false},
        {"UDP :: taken", AF_INET6, SOCK_DGRAM, "::", true},
        {"TCP ::1 taken", AF_INET6, SOCK_STREAM, "::1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A port the service just had, so free; other tests on the machine
        // may take it before we do, and then another one is drawn.
        unsigned port = 0;
        int fd = -1;
        for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
            // The host must be gone before occupy runs, or its own sockets would be the ones in
            // the way.
            port = make(0).port();
            host_.reset();
            fd = occupy(c.family, c.type, c.ip, port);
        }
        // Fails this row but goes on with the others, since each one stands alone.
        if (fd < 0) {
            ADD_FAILURE() << "could not occupy the port";
            continue;
        }
        ::unlink((home_ + "/kelvorin-one.port").c_str());
        // The port file left by the draw above has just been removed, so a file found from here on
        // was written by this creation.
        if (c.created) {
            EXPECT_EQ(make(port).port(), port);
            EXPECT_EQ(slurp(home_ + "/kelvorin-one.port"), std::to_string(port));
            // Frees the port before the next row draws one of its own.
            host_.reset();
        } else {
            try {
                make(port);
                ADD_FAILURE() << "created on a taken port";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "cannot bind to port");
            }
            EXPECT_FALSE(std::filesystem::exists(home_ + "/kelvorin-one.port"));
        }
        ::close(fd);
    }
}

TEST_F(ServiceHostTest, RandomPortSkipsATakenControlPortOnItsOwn) {
    // Many random draws with one control port taken: creation never fails
    // on it (a taken draw is retried with another port).
    // Another process may take the freed port before we do: draw again.
    unsigned port = 0;
    int fd = -1;
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
        port = make(0).port();
        host_.reset();
        fd = occupy(AF_INET, SOCK_STREAM, "127.0.0.1", port);
    }
    ASSERT_GE(fd, 0);
    // The socket stays open through the whole loop. A draw that met the taken port must end in
    // another port: neither an exception nor the same number is accepted.
    for (int i = 0; i < 20; ++i) EXPECT_NE(make(0).port(), port);
    ::close(fd);
}

// ---- data store ----

TEST_F(ServiceHostTest, DataStoreNamesMapBelowTheHomeOnly) {
    ServiceHost& h = make();
    // The rule is textual: two dots in a row are refused wherever they stand, so "a..b" and "..."
    // fall too, although neither leaves the home. A single dot passes and is kept as written, so
    // "a/./b" is not shortened.
    const struct {
        const char* name;
        std::string path;  // "" = refused
    } cases[] = {
        {"identity.secret", home_ + "/identity.secret"},
        {"iddb.d/0123456789", home_ + "/iddb.d/0123456789"},
        {"networks.d/8056c2e21c000001.conf", home_ + "/networks.d/8056c2e21c000001.conf"},
        {"a/b/c", home_ + "/a/b/c"},
        {"a/./b", home_ + "/a/./b"},
        {"../escape", ""},
        {"x/../../escape", ""},
        {"a..b", ""},
        {"...", ""},
        {".hidden", home_ + "/.hidden"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.dataStorePath(c.name), c.path);
        char buf[16];
        unsigned long total = 0;
        // -2 stands for a refused name, apart from -1 for a missing object or a failed write. Both
        // calls must refuse before they touch the disk.
        if (c.path.empty()) {
            EXPECT_EQ(h.stateGet(c.name, buf, sizeof(buf), 0, &total), -2);
            EXPECT_EQ(h.statePut(c.name, "x", 1, false), -2);
        }
    }
    // The accepted names were only turned into paths, nothing was stored under them. The folders
    // exist because dataStorePath makes the parents of the path it returns.
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/iddb.d"));
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/a/b"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/escape"));
}

TEST_F(ServiceHostTest, DataStoreReadsInPiecesWithTheTotal) {
    ServiceHost& h = make();
    std::string content(2500, 0);
    // 7 is odd, so i * 7 runs through all 256 byte values, zero included. A store that treated the
    // data as text would cut it short.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
    ASSERT_EQ(h.statePut("iddb.d/0102030405", content.data(), content.size(), false), 0);
    EXPECT_EQ(slurp(home_ + "/iddb.d/0102030405"), content);

    std::string back;
    char buf[1024];
    unsigned long total = 0;
    long n;
    // The offset is what has been gathered so far. 2500 bytes come as 1024, 1024 and 452, and each
    // call reports the full size of the object, not the size of the piece.
    while ((n = h.stateGet("iddb.d/0102030405", buf, sizeof(buf), back.size(), &total)) > 0) {
        back.append(buf, size_t(n));
        EXPECT_EQ(total, content.size());
        if (back.size() >= total) break;
    }
    EXPECT_EQ(back, content);
    EXPECT_EQ(h.stateGet("missing", buf, sizeof(buf), 0, &total), -1);
}

TEST_F(ServiceHostTest, DataStoreReadIsOneVersionEvenWhenTheFileIsReplacedMidway) {
    ServiceHost& h = make();
    const std::string oldContent(3000, 'o'), newContent(5000, 'n');
    ASSERT_EQ(h.statePut("networks.d/8056c2e21c000001.conf", oldContent.data(), oldContent.size(), false), 0);
    char buf[1024];
    unsigned long total = 0;
    std::string back;
    // The piece at offset 0 settles which version this read sees. The total of 3000 then stays
    // valid for the pieces that follow.
    long n = h.stateGet("networks.d/8056c2e21c000001.conf", buf, sizeof(buf), 0, &total);
    ASSERT_EQ(n, 1024);
    back.append(buf, size_t(n));
    // Another thread replaces the object between two pieces of this read.
    std::thread([&] {
        ASSERT_EQ(h.statePut("networks.d/8056c2e21c000001.conf", newContent.data(), newContent.size(), false), 0);
    }).join();
    // The thread was joined, so the replacement is surely in place by now. The remaining 1976
    // bytes must still be old ones, in pieces of 1024 and 952; reading the file anew would mix "n"
    // into them.
    while (back.size() < total && (n = h.stateGet("networks.d/8056c2e21c000001.conf", buf, sizeof(buf), back.size(),
                                                  &total)) > 0)
        back.append(buf, size_t(n));
    EXPECT_EQ(back, oldContent);
    // The next read starts afresh and sees the new version whole.
    back.clear();
    // Offset 0 begins a new read, which is what lets go of the old version.
    while ((n = h.stateGet("networks.d/8056c2e21c000001.conf", buf, sizeof(buf), back.size(), &total)) > 0) {
        back.append(buf, size_t(n));
        if (back.size() >= total) break;
    }
    EXPECT_EQ(back, newContent);
}

TEST_F(ServiceHostTest, DataStoreWritesDeletesAndProtects) {
    ServiceHost& h = make();
    ASSERT_EQ(h.statePut("plain", "abc", 3, false), 0);
    ASSERT_EQ(h.statePut("secret", "abc", 3, true), 0);
    EXPECT_EQ(modeOf(home_ + "/secret"), 0600u);
    // One read bit for group or others is enough, since the umask of whoever runs the test may
    // take away the rest.
    EXPECT_NE(modeOf(home_ + "/plain") & 0044, 0u);
    // A replacement of a secret stays 0600, and a plain file made secret
    // becomes 0600.
    ASSERT_EQ(h.statePut("secret", "defg", 4, true), 0);
    EXPECT_EQ(slurp(home_ + "/secret"), "defg");
    EXPECT_EQ(modeOf(home_ + "/secret"), 0600u);
    // The flag of the latest write decides the mode, not the mode of the file being replaced.
    ASSERT_EQ(h.statePut("plain", "x", 1, true), 0);
    EXPECT_EQ(modeOf(home_ + "/plain"), 0600u);

    // Null data deletes (0); an empty object deletes and reports failure.
    EXPECT_EQ(h.statePut("plain", nullptr, 0, false), 0);
    EXPECT_FALSE(std::filesystem::exists(home_ + "/plain"));
    EXPECT_EQ(h.statePut("secret", "", 0, true), -1);
    EXPECT_FALSE(std::filesystem::exists(home_ + "/secret"));

    // A directory that cannot be made: the write fails, nothing is left.
    std::ofstream(home_ + "/blocker") << "file";
    // "blocker" is a file, so it can't serve as a folder for "x". The write must fail without
    // removing or changing what stands in the way.
    EXPECT_EQ(h.statePut("blocker/x", "abc", 3, false), -1);
    EXPECT_EQ(slurp(home_ + "/blocker"), "file");

    // Replacement leaves no temporary files behind.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(h.statePut("peers.save", "0123456789", 10, true), 0);
    // Counts just the top level of the home, which is where a temporary for "peers.save" would be
    // left.
    unsigned entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3u);  // kelvorin-one.port, blocker, peers.save
}

// ---- ports ----

struct FakePort : HostPort {
    static std::vector<FakePort*> made;
    // Makes the next creation throw, once.
    static bool failNext;
    uint64_t nwid, mac;
    unsigned mtu;
    bool enabled = false;
    std::vector<std::string> calls;
    std::vector<std::string> frames;
    // Makes assignAddress report failure. The call is still recorded, so a refused attempt can be
    // seen.
    bool refuseAdd = false;

    FakePort(uint64_t n, uint64_t m, unsigned u) : nwid(n), mac(m), mtu(u) { made.push_back(this); }
    // Clears its slot instead of removing it, so later ports keep their index and a test can see
    // that the host really deleted this one.
    ~FakePort() override {
        for (auto& p : made)
            if (p == this) p = nullptr;
    }
    // Addresses and type are written in hex without leading zeros, the length in decimal. The
    // payload itself is not kept.
    void put(uint64_t from, uint64_t to, unsigned etherType, const void*, unsigned len) override {
        char text[96];
        std::snprintf(text, sizeof(text), "%llx>%llx %x %u", (unsigned long long)from, (unsigned long long)to,
                      etherType, len);
        frames.push_back(text);
    }
    void setPortEnabled(bool e) override { enabled = e; }
    bool assignAddress(const InetAddress& a) override {
        calls.push_back("+" + a.toString());
        return !refuseAdd;
    }
    bool unassignAddress(const InetAddress& a) override {
        calls.push_back("-" + a.toString());
        return true;
    }
    void collectMulticastChanges(std::vector<MulticastGroup>&, std::vector<MulticastGroup>&) override {}
    // Built from the low byte of the network id, so an id ending in 01 gives "kvfake1".
    std::string name() const override { return "kvfake" + std::to_string(nwid & 0xff); }

    static HostPort* factory(const std::string&, uint64_t mac, unsigned mtu, uint64_t nwid, PortFrameHandler,
                             void*) {
        // The flag is cleared before the throw, so that a retry succeeds.
        if (failNext) {
            failNext = false;
            throw std::runtime_error("no stack");
        }
        return new FakePort(nwid, mac, mtu);
    }
};
std::vector<FakePort*> FakePort::made;
bool FakePort::failNext = false;

// Builds a record with the addresses in the order given, duplicates included. Their number is not
// checked against the size of the record's array, so keep the lists short.
NetworkRecord record(uint64_t nwid, std::vector<const char*> addresses) {
    NetworkRecord r;
    // Zeroing also sets the address count to 0, from which the loop below counts up.
    std::memset(&r, 0, sizeof(r));
    r.nwid = nwid;
    r.mac = 0xff32aabbccddeeULL;  // bits above 48 must be cut
    r.mtu = 2800;
    r.enabled = 1;
    for (const char* a : addresses) r.assignedAddresses[r.assignedAddressCount++] = InetAddress::fromString(a).asSockaddrStorage();
    return r;
}

TEST_F(ServiceHostTest, PortsAreMadeOnceAndTheirAddressesFollowTheRecord) {
    ServiceHost::setPortFactory(&FakePort::factory);
    FakePort::made.clear();
    ServiceHost& h = make();
    const uint64_t nwid = 0x8056c2e21c000001ULL;
    NetworkRecord r = record(nwid, {"10.0.0.1/8", "10.0.0.3/8"});  // a and c
    EXPECT_EQ(h.configurePort(nwid, PORT_UP, &r), 0);
    // A second PORT_UP with the same record finds the port in place: no new object is made and no
    // address is assigned twice.
    EXPECT_EQ(h.configurePort(nwid, PORT_UP, &r), 0);
    ASSERT_EQ(FakePort::made.size(), 1u);
    FakePort& port = *FakePort::made[0];
    // The 56-bit 0xff32aabbccddee loses its top byte, as a MAC address has 48 bits.
    EXPECT_EQ(port.mac, 0x32aabbccddeeULL);
    EXPECT_EQ(port.mtu, 2800u);
    EXPECT_TRUE(port.enabled);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"+10.0.0.1/8", "+10.0.0.3/8"}));
    EXPECT_EQ(h.portDeviceName(nwid), "kvfake1");
    EXPECT_EQ(h.portDeviceName(nwid + 1), "");

    // Empties the log so the next comparison sees the update alone.
    port.calls.clear();
    // Against the current a and c, the new set is a and b. b is added first, then c is removed; a
    // is left alone, and its second mention makes no call.
    r = record(nwid, {"10.0.0.2/8", "10.0.0.1/8", "10.0.0.1/8"});  // b, a, a
    r.enabled = 0;
    EXPECT_EQ(h.configurePort(nwid, PORT_CONFIG_UPDATE, &r), 0);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"+10.0.0.2/8", "-10.0.0.3/8"}));
    EXPECT_FALSE(port.enabled);

    // The sender 0xff0102030405a6 is cut to 48 bits and printed without its leading zero, giving
    // 102030405a6. The all-ones target becomes the broadcast address.
    h.deliverFrame(nwid, 0xff0102030405a6ULL, 0xffffffffffffffffULL, 0x800, "abcd", 4);
    h.deliverFrame(nwid + 1, 1, 2, 0x800, "abcd", 4);  // no port: nothing
    EXPECT_EQ(port.frames, std::vector<std::string>{"102030405a6>ffffffffffff 800 4"});

    // The port is deleted here, so the reference taken above must not be used any more. Taking
    // down a port that is already gone succeeds, while updating one reports -999.
    EXPECT_EQ(h.configurePort(nwid, PORT_DOWN, &r), 0);
    EXPECT_EQ(FakePort::made[0], nullptr);
    EXPECT_EQ(h.configurePort(nwid, PORT_DESTROY, &r), 0);
    EXPECT_EQ(h.configurePort(nwid, PORT_CONFIG_UPDATE, &r), -999);
    // Up again starts from an empty address list.
    EXPECT_EQ(h.configurePort(nwid, PORT_UP, &r), 0);
    ASSERT_EQ(FakePort::made.size(), 2u);
    // The record lists b, a, a, yet the calls come as a, b: addresses are added once each and in
    // sorted order, not in the record's order.
    EXPECT_EQ(FakePort::made[1]->calls, (std::vector<std::string>{"+10.0.0.1/8", "+10.0.0.2/8"}));
}

TEST_F(ServiceHostTest, PortsThatCannotBeMadeReportAnErrorAndTheServiceGoesOn) {
    ServiceHost& h = make();
    NetworkRecord r = record(5, {});
    // No stack built in: the rule for a missing port.
    EXPECT_EQ(h.configurePort(5, PORT_UP, &r), -999);
    EXPECT_EQ(h.configurePort(5, PORT_CONFIG_UPDATE, &r), -999);
    EXPECT_EQ(h.configurePort(5, PORT_DOWN, &r), 0);
    // An operation outside the known ones is ignored and counts as success.
    EXPECT_EQ(h.configurePort(5, PortOperation(9), &r), 0);

    // The host already exists, which shows that the factory is looked up when a port is needed and
    // not when the host is created.
    ServiceHost::setPortFactory(&FakePort::factory);
    FakePort::failNext = true;
    testing::internal::CaptureStderr();
    // The factory's exception must not escape from the host. It becomes a return code and a line
    // on stderr, and the next attempt starts afresh.
    EXPECT_EQ(h.configurePort(5, PORT_UP, &r), -999);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelvorin-one: error: unable to configure virtual network port: no stack\n");
    EXPECT_EQ(h.configurePort(5, PORT_UP, &r), 0);

    FakePort::made.back()->refuseAdd = true;
    r = record(5, {"10.9.9.9/24"});
    testing::internal::CaptureStderr();
    // A refused address is logged but does not fail the update, since the port itself still works.
    EXPECT_EQ(h.configurePort(5, PORT_CONFIG_UPDATE, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelvorin-one: error: unable to add ip address 10.9.9.9/24\n");
}

// ---- running ----

// A service running on its own thread, stopped by the fixture.
class RunningServiceTest : public ServiceHostTest {
protected:
    // The token file is read again on each try, because run() may write it only after the polling
    // has begun. Until then the request goes out with an empty token or finds nobody listening,
    // and the loop goes on. It gives up after ten seconds.
    void start() {
        make(0);
        thread_ = std::thread([this] { reason_ = host_->run(); });
        // Serving once the token is written and the control port answers.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (get("/status", slurp(home_ + "/authtoken.secret")) == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the service did not answer";
    }
    // Asks run() to return and waits for it, so reason_ holds the final value. After the join the
    // host still exists, and tests may go on asking it for its reason and message.
    TerminationReason stop() {
        host_->terminate();
        if (thread_.joinable()) thread_.join();
        return reason_;
    }
    // The thread must be joined before the base class destroys the host that run() is using.
    // Destroying a std::thread that is still joinable would also end the whole process.
    void TearDown() override {
        if (thread_.joinable()) stop();
        ServiceHostTest::TearDown();
    }
    // Sends one GET to the local control port and returns the HTTP status. On failure the status
    // is something other than 200, which is what the polling loops rely on.
    unsigned get(const std::string& path, const std::string& token, std::string* body = nullptr) {
        std::map<std::string, std::string> headers{{"X-KV1-Auth", token}}, responseHeaders;
        std::string out;
        const unsigned status = HttpClient::request("GET", 1 << 20, 5000,
                                                    InetAddress::fromIpString("127.0.0.1", host_->port()), path,
                                                    headers, nullptr, 0, responseHeaders, out);
        if (body) *body = out;
        return status;
    }

    std::thread thread_;
    // Written by the service thread when run() returns, hence atomic. RUNNING means that it has
    // not returned yet.
    std::atomic<TerminationReason> reason_{RUNNING};
};

// The token is 24 lower-case letters and digits, readable by its owner alone, as it is what grants
// access to the control port.
TEST_F(RunningServiceTest, MakesASecretTokenAndStopsOnTerminate) {
    start();
    const std::string token = slurp(home_ + "/authtoken.secret");
    EXPECT_EQ(token.size(), 24u);
    EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    EXPECT_EQ(modeOf(home_ + "/authtoken.secret"), 0600u);
    EXPECT_EQ(get("/status", "wrong"), 401u);
    EXPECT_EQ(stop(), STOPPED);
    EXPECT_EQ(host_->terminationReason(), STOPPED);
    EXPECT_EQ(host_->fatalErrorMessage(), "");
}

TEST_F(RunningServiceTest, StoredTokenIsTrimmedAndAnEmptyOneReplaced) {
    std::ofstream(home_ + "/authtoken.secret") << " \tmytoken\r\n";
    make(0);
    // start() can't be used here: it sends the file's text as it stands, while the service expects
    // the trimmed "mytoken".
    thread_ = std::thread([this] { reason_ = host_->run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    unsigned status = 0;
    while (std::chrono::steady_clock::now() < deadline && (status = get("/status", "mytoken")) != 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status, 200u);
    // A token that merely begins with the right one is refused, so the comparison covers the full
    // length.
    EXPECT_EQ(get("/status", "mytokenx"), 401u);
    EXPECT_EQ(slurp(home_ + "/authtoken.secret"), " \tmytoken\r\n");  // used, not rewritten
    // The thread has to be joined before start() below assigns a new one to thread_, and the old
    // host is released before the file changes.
    stop();
    host_.reset();

    // A lone newline trims to nothing. An empty token would be no protection, so a new one of 24
    // characters takes its place.
    std::ofstream(home_ + "/authtoken.secret", std::ios::trunc) << "\n";
    start();
    EXPECT_EQ(slurp(home_ + "/authtoken.secret").size(), 24u);
}

TEST_F(RunningServiceTest, AnUnwritableTokenIsFatalBeforeTheEngineStarts) {
    // A directory under the token's name can be neither read nor overwritten as a file, even when
    // the test runs as root.
    ASSERT_EQ(::mkdir((home_ + "/authtoken.secret").c_str(), 0755), 0);
    make(0);
    // run() returns at once here, so it is called on the test's own thread.
    EXPECT_EQ(host_->run(), FATAL_ERROR);
    EXPECT_EQ(host_->fatalErrorMessage(), "authtoken.secret could not be written");
    // No identity file means that the failure came before the engine had written anything.
    EXPECT_FALSE(std::filesystem::exists(home_ + "/identity.secret"));
}

TEST_F(RunningServiceTest, CollisionEventEndsRunWithItsReason) {
    start();
    // Reported from the test's thread while the service runs. run() must return by itself, since
    // terminate() is never called; without that the join below would hang.
    host_->reportEvent(EngineEvent::IDENTITY_COLLISION, nullptr);
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(reason_.load(), ADDRESS_COLLISION);
    EXPECT_EQ(host_->fatalErrorMessage(), "identity/address collision");
}

TEST_F(RunningServiceTest, RejoinsOnlyConfigurationFilesNamedByANetworkId) {
    ::mkdir((home_ + "/networks.d").c_str(), 0755);
    // An empty file is enough: the name alone tells which network to join. The files must be there
    // before start(), as the folder is looked through when the service starts.
    std::ofstream(home_ + "/networks.d/8056c2e21c000001.conf") << "";
    std::ofstream(home_ + "/networks.d/x.conf") << "";
    std::ofstream(home_ + "/networks.d/8056c2e21c0000033.conf") << "";
    std::ofstream(home_ + "/networks.d/8056c2e21c000004.conf.bak") << "";
    ::mkdir((home_ + "/networks.d/8056c2e21c000002.conf").c_str(), 0755);
    start();
    std::string body;
    ASSERT_EQ(get("/network", slurp(home_ + "/authtoken.secret"), &body), 200u);
    EXPECT_NE(body.find("\"nwid\": \"8056c2e21c000001\""), std::string::npos) << body;
    // Each string is what a looser check would produce. The 17-digit name cut to 16 digits gives
    // ...0003, the ".bak" file ...0004, the directory ...0002, and "x" read as a number gives all
    // zeros.
    for (const char* other : {"8056c2e21c000002", "8056c2e21c000003", "8056c2e21c000004", "\"0000000000000000\""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(body.find(other), std::string::npos) << body;
    }
}

// The data workers' threads of this process, by their name.
unsigned dataWorkerThreads() {
    unsigned n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "kv-data") ++n;
    }
    return n;
}

TEST_F(RunningServiceTest, WorkersTakeBurstsOfBadDatagramsAndAStopWithSomeInFlightEndsCleanly) {
    // Runs of malformed datagrams of every kind (too short, fragments of
    // nothing, packets from unknown senders, too long) reach the workers
    // back to back; the service keeps answering, and stops while some are
    // still queued.
    ::setenv("KELVORIN_DATA_WORKERS", "2", 1);
    // The variable is set around this call alone, so later tests start with the default number of
    // workers.
    start();
    ::unsetenv("KELVORIN_DATA_WORKERS");
    // The service leaves one core to its loop: a 2-core machine runs one
    // worker, a single core none.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    ASSERT_EQ(sched_getaffinity(0, sizeof(cores), &cores), 0);
    // Uses the cores this process may run on, not those the machine has, so the count also holds
    // in a restricted container.
    EXPECT_EQ(dataWorkerThreads(), OrderedWorkers::boundWorkers(2, unsigned(CPU_COUNT(&cores))));
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    const InetAddress to = InetAddress::fromIpString("127.0.0.1", host_->port());
    std::vector<uint8_t> junk(6000);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 131 + 7);
    const unsigned lengths[] = {5, 13, 20, 27, 28, 100, 1444, 2800, 5776, 6000};
    const std::string token = slurp(home_ + "/authtoken.secret");
    for (unsigned round = 0; round < 4; ++round) {
        for (unsigned i = 0; i < 3000; ++i) {
            // There are ten lengths and every third datagram is a fragment. As 10 and 3 share no
            // factor, within 30 datagrams each length is paired with both marker values. For
            // lengths 5 and 13 the marker lies past the end and is not sent.
            const unsigned len = lengths[i % (sizeof(lengths) / sizeof(lengths[0]))];
            junk[13] = i % 3 == 0 ? 0xff : 0x01;  // every third a fragment
            (void)::sendto(tx, junk.data(), len, 0, to.asSockaddr(), to.sockaddrLength());
        }
        // The first three rounds check that the service still answers after a burst. The last one
        // goes straight on to stop(), so that datagrams may still be queued.
        if (round < 3) {
            EXPECT_EQ(get("/status", token), 200u);
        }
    }
    // The last burst may still be with the workers.
    EXPECT_EQ(stop(), STOPPED);
    // The workers must be gone by the time run() has returned, not merely told to stop.
    EXPECT_EQ(dataWorkerThreads(), 0u);
    ::close(tx);
}

TEST_F(RunningServiceTest, OnlyDatagramsOfSixteenBytesFromGlobalAddressesCountAsGlobalTraffic) {
    start();
    // Stands for the local address a datagram came in on. The host receives a pointer to this
    // pointer, so the variable has to outlive the calls below.
    InetAddress local = InetAddress::fromIpString("0.0.0.0", host_->port());
    void* uptr = &local;
    const uint8_t junk[16] = {};
    // The third and fourth rows differ in length alone, so they pin the limit between 15 and 16
    // bytes. The first two have the full length and fail on their address.
    const struct {
        const char* from;
        unsigned len;
        bool counts;
    } cases[] = {
        {"10.1.1.1/9993", 16, false},  // private: not global
        {"127.0.0.1/9993", 16, false},
        {"8.8.8.8/9993", 15, false},
        {"8.8.8.8/9993", 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.len));
        // Taken anew for each row, so a row is judged by its own datagram. The one that counts
        // comes last and leaves the others an unchanged value.
        const uint64_t before = host_->lastGlobalReceive();
        const InetAddress from = InetAddress::fromString(c.from);
        // Too short to be a packet: the engine drops it without answering.
        host_->phyOnDatagram(nullptr, &uptr, from.asSockaddr(), const_cast<uint8_t*>(junk), c.len);
        if (c.counts) {
            EXPECT_GT(host_->lastGlobalReceive(), before);
        } else {
            EXPECT_EQ(host_->lastGlobalReceive(), before);
        }
    }
    EXPECT_EQ(stop(), STOPPED);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST_F(ServiceHostTest, AFailedStoreWriteIsLoggedWithItsReason) {
    ServiceHost& h = make();
    // A directory where the file should go: rename cannot replace it,
    // whoever runs the test.
    ASSERT_EQ(::mkdir((home_ + "/peers.save").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    // The reason in the log is the system's own text for EISDIR, so the error must be kept until
    // the message is written.
    EXPECT_EQ(h.statePut("peers.save", "0123456789", 10, true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelvorin-one: error: unable to write peers.save: Is a directory\n");
    // Deletes and the empty object are not writes that failed.
    testing::internal::CaptureStderr();
    // Deleting what does not exist counts as success. The empty object below still returns -1, but
    // neither one may write to stderr.
    EXPECT_EQ(h.statePut("missing", nullptr, 0, false), 0);
    EXPECT_EQ(h.statePut("empty", "", 0, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RunningServiceTest, TemporariesOfCutOffWritesAreRemovedAtStart) {
    ::mkdir((home_ + "/iddb.d").c_str(), 0755);
    ::mkdir((home_ + "/networks.d").c_str(), 0755);
    // A name is a leftover when it ends in ".tmp", digits, "_" and digits. Such files are cleared
    // from the home and from both subfolders.
    const char* stale[] = {"iddb.d/0102030405.tmp1234_0", "networks.d/8056c2e21c000001.conf.tmp77_12",
                           "identity.secret.tmp5_3", "peers.save.tmp99999_100"};
    // Each of these breaks the pattern in one place: no numbers at all, no underscore, no first
    // number, a letter as the second, or something after it. Files like these may belong to the
    // user and must survive.
    const char* kept[] = {"iddb.d/0102030405", "notes.tmp", "iddb.d/a.tmp12", "iddb.d/b.tmp_1", "c.tmp1_x",
                          "networks.d/d.tmp1_2.conf"};
    for (const char* name : stale) std::ofstream(home_ + "/" + name) << "partial";
    for (const char* name : kept) std::ofstream(home_ + "/" + name) << "kept";
    start();
    for (const char* name : stale) EXPECT_FALSE(std::filesystem::exists(home_ + "/" + name)) << name;
    for (const char* name : kept) EXPECT_EQ(slurp(home_ + "/" + name), "kept") << name;
}

TEST_F(RunningServiceTest, AnIdentityThatCannotBeReadStopsTheServiceInsteadOfBeingReplaced) {
    // Reading a directory fails with EISDIR: not absence, so no new identity.
    ASSERT_EQ(::mkdir((home_ + "/identity.secret").c_str(), 0700), 0);
    make(0);
    EXPECT_EQ(host_->run(), FATAL_ERROR);
    EXPECT_EQ(host_->fatalErrorMessage(), "identity.secret could not be read: Is a directory");
    // A new identity would have brought its public half with it, so the missing file shows that
    // none was made.
    EXPECT_FALSE(std::filesystem::exists(home_ + "/identity.public"));
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/identity.secret"));
}

TEST_F(RunningServiceTest, AJoinThatCannotBeStoredAnswers500AndIsNotKept) {
    // A file where the networks folder belongs: the configuration cannot be
    // written, as on a full disk.
    std::ofstream(home_ + "/networks.d") << "in the way";
    start();
    const std::string token = slurp(home_ + "/authtoken.secret");
    // The body "{}" is two bytes long, and the header has to agree with that.
    std::map<std::string, std::string> headers{{"X-KV1-Auth", token}, {"Content-Length", "2"}}, responseHeaders;
    std::string out;
    const unsigned status =
        HttpClient::request("POST", 1 << 20, 5000, InetAddress::fromIpString("127.0.0.1", host_->port()),
                            "/network/8056c2e21c000001", headers, "{}", 2, responseHeaders, out);
    EXPECT_EQ(status, 500u) << out;
    // The message names the object and the system's text for ENOTDIR. The body is compared whole,
    // so a change of its wording must be made here too.
    EXPECT_EQ(out, "{\"error\": \"unable to store the network: networks.d\\/8056c2e21c000001.conf: Not a "
                   "directory\"}");
    std::string body;
    // The network must be gone from memory as well, both when asked for by id and in the list.
    // Otherwise it would seem joined until the next start and then vanish.
    EXPECT_EQ(get("/network/8056c2e21c000001", token, &body), 404u) << body;
    ASSERT_EQ(get("/network", token, &body), 200u);
    EXPECT_EQ(body.find("8056c2e21c000001"), std::string::npos) << body;
}

TEST_F(RunningServiceTest, JoiningANetworkAgainNeverLeavesIt) {
    start();
    const std::string token = slurp(home_ + "/authtoken.secret");
    std::map<std::string, std::string> headers{{"X-KV1-Auth", token}}, responseHeaders;
    std::string out;
    const InetAddress at = InetAddress::fromIpString("127.0.0.1", host_->port());
    ASSERT_EQ(HttpClient::request("POST", 1 << 20, 5000, at, "/network/8056c2e21c000001", headers, nullptr, 0,
                                  responseHeaders, out),
              200u);
    // A second join writes nothing, so a configuration file removed by
    // hand in between is no reason to undo the membership.
    ASSERT_EQ(::unlink((home_ + "/networks.d/8056c2e21c000001.conf").c_str()), 0);
    EXPECT_EQ(HttpClient::request("POST", 1 << 20, 5000, at, "/network/8056c2e21c000001", headers, nullptr, 0,
                                  responseHeaders, out),
              200u);
    // The membership lives on in the running service although its file is gone. A join that undid
    // itself whenever the file is absent would fail here.
    EXPECT_EQ(get("/network/8056c2e21c000001", token), 200u);
}

TEST_F(RunningServiceTest, IdleConnectionsBeyondTheCapDoNotLockARealClientOut) {
    // More idle connections than the event loop has room for, held by a
    // child process so that they do not use up this process's descriptors,
    // which the service shares.
    const unsigned idle = 1100;
    start();
    const std::string token = slurp(home_ + "/authtoken.secret");
    // Built before the fork, so the child has little more to do than make system calls.
    const InetAddress at = InetAddress::fromIpString("127.0.0.1", host_->port());
    // "ready" brings the child's result to the parent. "release" never carries data: closing its
    // write end tells the child to leave.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls: the parent has threads.
        ::close(ready[0]);
        ::close(release[1]);
        struct rlimit r;
        ::getrlimit(RLIMIT_NOFILE, &r);
        // Raises the soft limit to the hard one, as a common soft limit of 1024 is below the
        // number of sockets needed.
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
        char opened = 1;
        // The descriptors are not stored or closed: they stay open, and so do the connections,
        // until the child exits.
        for (unsigned i = 0; i < idle; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, at.asSockaddr(), at.sockaddrLength()) != 0) {
                opened = 0;
                break;
            }
        }
        (void)!::write(ready[1], &opened, 1);
        // The read ends when no write end of the pipe is left. That is why the child closed its
        // own copy above; with it open, this would wait forever.
        char c;
        (void)!::read(release[0], &c, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The parent closed its write end first, so if the child dies early this read returns 0
    // instead of blocking.
    char opened = 0;
    EXPECT_EQ(::read(ready[0], &opened, 1), 1);
    EXPECT_EQ(opened, 1) << "the child could not open its connections";
    std::string body;
    // Asked while the child still holds its connections, so the service has to make room for this
    // one.
    EXPECT_EQ(get("/status", token, &body), 200u);
    EXPECT_NE(body.find("\"address\""), std::string::npos);
    ::close(release[1]);
    ::close(ready[0]);
    // Reaps the child after its release, so no process outlives the test.
    int status = 0;
    ::waitpid(child, &status, 0);
}

// A node that never made a network has no controller database: it is made
// by the first request under /controller, which is answered as before.
TEST_F(RunningServiceTest, TheControllerDatabaseIsMadeOnFirstUse) {
    start();
    const std::string token = slurp(home_ + "/authtoken.secret");
    const std::string db = home_ + "/controller.db";
    EXPECT_FALSE(std::filesystem::exists(db));

    char nwid[17];
    // The first ten characters of the public identity are this node's address. With six digits
    // after them they make a 16-digit network id whose controller is this very node.
    std::snprintf(nwid, sizeof(nwid), "%.10s000001", slurp(home_ + "/identity.public").c_str());
    std::map<std::string, std::string> headers{{"X-KV1-Auth", token}}, responseHeaders;
    std::string out;
    const InetAddress at = InetAddress::fromIpString("127.0.0.1", host_->port());
    ASSERT_EQ(HttpClient::request("POST", 1 << 20, 5000, at, std::string("/network/") + nwid, headers, nullptr, 0,
                                  responseHeaders, out),
              200u)
        << out;
    // The join asked this node's controller for the configuration.
    std::string body;
    EXPECT_EQ(get(std::string("/network/") + nwid, token, &body), 200u);
    EXPECT_EQ(get("/status", token), 200u);
    // The join and both queries above ran without opening the database, though the network belongs
    // to this node.
    EXPECT_FALSE(std::filesystem::exists(db)) << "nothing but the controller's own routes opens it";

    // The first request under /controller creates the file and must already succeed, not just
    // prepare the ground for the next one.
    ASSERT_EQ(get("/controller", token, &body), 200u) << body;
    EXPECT_TRUE(std::filesystem::exists(db));
    EXPECT_EQ(get("/controller/network", token, &body), 200u) << body;
}

}  // namespace
}  // namespace kv
