#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/MulticastGroup.hpp"
#include "netcon/NetworkPortFactory.hpp"
#include "netcon/PortKind.hpp"
#include "netcon/TapPort.hpp"

namespace kv {
namespace {

// The expected device name, kve21c000001, is "kv" followed by the last ten hex digits of this id.
constexpr uint64_t NWID = 0x8056c2e21c000001ULL;
// The first byte, 0x32, has the locally administered bit set and the multicast bit clear, so both
// addresses are valid unicast MACs outside the vendor ranges.
constexpr uint64_t PORT_MAC = 0x32aabbccdd01ULL;
constexpr uint64_t PEER_MAC = 0x32aabbccdd02ULL;
constexpr unsigned ETHERTYPE_IPV4 = 0x0800;
constexpr unsigned ETHERTYPE_ARP = 0x0806;

// The addresses and type are kept apart from data, which starts at the payload: for IPv4, at the
// IP header.
struct Frame {
    uint64_t source, dest;
    unsigned etherType;
    std::vector<uint8_t> data;
};

// Frames the port hands to the engine. The port has no thread: like the
// service's main loop, waitFor() polls its device and has it read.
class FrameSink {
public:
    // Static so that it fits the port's callback type; arg brings the sink back. The bytes are
    // copied, so the frame stays valid whatever the port does with its buffer afterwards.
    static void handler(void* arg, uint64_t, uint64_t source, uint64_t dest, unsigned etherType, unsigned,
                        const void* data, unsigned len) {
        FrameSink* self = static_cast<FrameSink*>(arg);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        self->frames_.push_back(Frame{source, dest, etherType, std::vector<uint8_t>(p, p + len)});
    }
    // The first frame of this type, waiting up to 5 s for it.
    bool waitFor(HostPort& port, unsigned etherType, Frame& out) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Frames already collected are searched before polling, so one that arrived during an
        // earlier wait for another type is still found. Nothing is removed from the list: a second
        // wait for the same type returns the same first frame.
        do {
            for (const Frame& f : frames_)
                if (f.etherType == etherType) {
                    out = f;
                    return true;
                }
            // Polling in slices of 100 ms lets the deadline be checked even when the device stays
            // silent.
            pollfd readable{port.deviceDescriptor(), POLLIN, 0};
            if (poll(&readable, 1, 100) > 0) port.readFrames();
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

private:
    std::vector<Frame> frames_;
};

// Runs body in a child process inside a network namespace of its own, so a
// device made there can neither clash with nor outlive anything on the
// machine. Failures are reported as "FAIL <text>" lines on a pipe.
class Namespaced {
public:
    // The parent collects the child's text until end of file, then its exit status. Any text
    // becomes a test failure.
    static void run(const std::function<void(Namespaced&)>& body) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            Namespaced ns(out[1]);
            // Done after the fork, so that the test process itself stays in its original network
            // namespace.
            if (unshare(CLONE_NEWNET) != 0) {
                ns.fail(std::string("unshare: ") + std::strerror(errno));
            } else {
                try {
                    body(ns);
                } catch (const std::exception& e) {
                    ns.fail(std::string("exception: ") + e.what());
                }
            }
            // Leaves without running exit handlers or static destructors and without flushing
            // stdio buffers inherited from the parent, which would otherwise print their content
            // twice.
            _exit(0);
        }
        // While the parent holds its own copy of the write end, read() would never report end of
        // file.
        close(out[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
        // The pipe is drained before waitpid(): a child with more output than the pipe can hold
        // would otherwise block in write() while the parent waited for it.
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Failed checks still end in status 0, so this catches a child that crashed or was killed
        // before it could report.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended abnormally";
        if (!text.empty()) ADD_FAILURE() << text;
    }
    // A failed check does not stop the body; later checks still run and may add lines of their
    // own.
    void check(bool ok, const std::string& what) {
        if (!ok) fail(what);
    }
    void fail(const std::string& what) {
        const std::string line = "FAIL " + what + "\n";
        (void)!write(fd_, line.data(), line.size());
    }

private:
    explicit Namespaced(int fd) : fd_(fd) {}
    int fd_;
};

// The effective user must be able to open the tun device for reading and writing as well as being
// root.
bool canMakeDevices() { return getuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

InetAddress assigned(const char* ip, unsigned bits) { return InetAddress::fromIpString(ip, bits); }

unsigned deviceMtu(const std::string& name) {
    ifreq ifr{};
    // Copies at most IFNAMSIZ - 1 characters into a zeroed structure, so the name is always
    // terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int rc = ioctl(s, SIOCGIFMTU, &ifr);
    close(s);
    // A failed query gives 0, which cannot match the MTU a test expects.
    return rc == 0 ? unsigned(ifr.ifr_mtu) : 0;
}

uint64_t deviceMac(const std::string& name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int rc = ioctl(s, SIOCGIFHWADDR, &ifr);
    close(s);
    uint64_t m = 0;
    // The cast to uint8_t matters because sa_data holds plain char: 0xaa could otherwise be
    // sign-extended and overwrite the higher bytes. The value grows as 0x32, 0x32aa, 0x32aabb and
    // so on; if the ioctl failed it stays 0.
    for (int i = 0; rc == 0 && i < 6; ++i) m = (m << 8) | uint8_t(ifr.ifr_hwaddr.sa_data[i]);
    return m;
}

void putMac(std::vector<uint8_t>& out, uint64_t mac) {
    // Most significant byte first: the shifts run 40, 32, 24, 16, 8, 0, so PORT_MAC gives 32 aa bb
    // cc dd 01.
    for (int i = 0; i < 6; ++i) out.push_back(uint8_t(mac >> (40 - 8 * i)));
}

// An ARP reply from the peer (10.77.0.2 at PEER_MAC) to the port.
std::vector<uint8_t> arpReply() {
    // Ethernet (1), IPv4 (0x0800), address lengths 6 and 4, operation 2 for a reply. Sender and
    // target pairs follow, making 28 bytes.
    std::vector<uint8_t> a = {0, 1, 8, 0, 6, 4, 0, 2};
    putMac(a, PEER_MAC);
    for (uint8_t b : {10, 77, 0, 2}) a.push_back(b);
    putMac(a, PORT_MAC);
    for (uint8_t b : {10, 77, 0, 1}) a.push_back(b);
    return a;
}

// The Internet checksum: big-endian 16-bit words are summed, carries are folded back into the low
// half, and the result is inverted. An odd last byte is not counted; the caller here passes a
// 20-byte header.
uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// A UDP datagram from 10.77.0.2:4000 to 10.77.0.1:port (no UDP checksum).
std::vector<uint8_t> udpPacket(unsigned port, const std::string& payload) {
    // 20 bytes of IP header plus 8 of UDP header. For the 13-byte payload "from the peer" the
    // total is 41.
    const unsigned total = 28 + unsigned(payload.size());
    std::vector<uint8_t> p = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0x40, 0, 64, 17, 0, 0,
                              10, 77, 0, 2, 10, 77, 0, 1};
    // Bytes 10 and 11 must still be zero while the header is summed. With a total of 41 the words
    // add up to 0xd9d8, so the checksum is 0x2627; the kernel drops a packet whose header checksum
    // is wrong.
    const uint16_t c = checksum(p.data(), 20);
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
    const unsigned udpLen = 8 + unsigned(payload.size());
    // The source port 4000 goes out as 0x0f 0xa0. The two closing zeros are the checksum field,
    // and over IPv4 a zero there means that none was computed.
    for (uint8_t b : {uint8_t(4000 >> 8), uint8_t(4000 & 0xff), uint8_t(port >> 8), uint8_t(port),
                      uint8_t(udpLen >> 8), uint8_t(udpLen), uint8_t(0), uint8_t(0)})
        p.push_back(b);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Skipping in SetUp() keeps the test body from running at all, so the bodies can rely on root and
// the tun device.
class TapPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canMakeDevices()) GTEST_SKIP() << "needs root and /dev/net/tun";
    }
};

// Follows one exchange in both directions: a datagram sent by a program triggers address
// resolution, the answer releases it, and then a datagram from the peer is delivered to a bound
// socket.
TEST_F(TapPortTest, DeviceCarriesTheNetworksSettingsAndFramesBothWays) {
    Namespaced::run([](Namespaced& ns) {
        FrameSink sink;
        TapPort port(PORT_MAC, 2800, NWID, &FrameSink::handler, &sink);
        ns.check(port.name() == "kve21c000001", "device name " + port.name());
        ns.check(port.interfaceIndex() == int(if_nametoindex("kve21c000001")), "device exists");
        ns.check(deviceMtu(port.name()) == 2800, "MTU 2800");
        ns.check(deviceMac(port.name()) == PORT_MAC, "the network's MAC");
        ns.check(port.assignAddress(assigned("10.77.0.1", 24)), "address assigned");
        ns.check(port.assignAddress(assigned("10.77.0.1", 24)), "the same address again is fine");

        // The kernel resolves a neighbour on the device: its ARP request is
        // a frame for the engine.
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5000);
        inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
        (void)sendto(udp, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        Frame arp;
        ns.check(sink.waitFor(port, ETHERTYPE_ARP, arp), "ARP request seen");
        ns.check(arp.dest == 0xffffffffffffULL && arp.source == PORT_MAC, "ARP broadcast from the port's MAC");

        // The engine's answer goes into the device; the queued datagram
        // then leaves for the peer's MAC.
        const std::vector<uint8_t> reply = arpReply();
        // The arguments run source, then destination, so this frame goes from the peer to the
        // port.
        port.put(PEER_MAC, PORT_MAC, ETHERTYPE_ARP, reply.data(), unsigned(reply.size()));
        Frame ip;
        ns.check(sink.waitFor(port, ETHERTYPE_IPV4, ip), "IPv4 frame seen");
        ns.check(ip.dest == PEER_MAC, "to the resolved MAC");
        // The payload follows 28 bytes of IP and UDP headers, so "hello" makes 33 bytes. The size
        // is tested first, which keeps memcmp() within the data.
        ns.check(ip.data.size() == 28 + 5 && std::memcmp(ip.data.data() + 28, "hello", 5) == 0, "the datagram");

        // A datagram from the peer reaches a program's socket.
        const int server = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in here{};
        here.sin_family = AF_INET;
        here.sin_port = htons(6000);
        inet_pton(AF_INET, "10.77.0.1", &here.sin_addr);
        // Binding to this specific address succeeds only if the kernel really has it, which
        // confirms the assignment from the program's side.
        ns.check(bind(server, reinterpret_cast<sockaddr*>(&here), sizeof(here)) == 0, "bind on the address");
        // Without this limit, a datagram that never arrived would leave recv() blocked and the
        // parent waiting for the child.
        timeval wait{5, 0};
        setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        const std::vector<uint8_t> datagram = udpPacket(6000, "from the peer");
        port.put(PEER_MAC, PORT_MAC, ETHERTYPE_IPV4, datagram.data(), unsigned(datagram.size()));
        char got[64] = {};
        const ssize_t n = recv(server, got, sizeof(got), 0);
        ns.check(n == 13 && std::string(got, 13) == "from the peer", "datagram delivered to the program");
        close(server);
        close(udp);
    });
}

// An address brings groups with it, and the kernel adds some for itself. The test gathers them
// over several calls, then takes one address away and expects one removal.
TEST_F(TapPortTest, ReportsAddressAndKernelGroupsAndTheirRemoval) {
    Namespaced::run([](Namespaced& ns) {
        FrameSink sink;
        TapPort port(PORT_MAC, 2800, NWID, &FrameSink::handler, &sink);
        port.assignAddress(assigned("10.1.2.3", 24));
        port.assignAddress(assigned("fd00::1234:5678", 64));
        auto has = [&](const std::vector<MulticastGroup>& v, uint64_t mac, uint32_t adi) {
            return std::find(v.begin(), v.end(), MulticastGroup(MacAddress(mac), adi)) != v.end();
        };
        // The kernel joins groups of its own (all-nodes, the link-local
        // address's) while the device comes up: gather until a call reports
        // nothing new.
        std::vector<MulticastGroup> added, removed, seen;
        // At most 100 passes 20 ms apart, about 2 s. An empty first pass does not end the loop,
        // and removed is not cleared between passes, so an unexpected removal remains visible to
        // the check below.
        for (int i = 0; i < 100; ++i) {
            added.clear();
            port.collectMulticastChanges(added, removed);
            if (i > 0 && added.empty()) break;
            seen.insert(seen.end(), added.begin(), added.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ns.check(has(seen, 0xffffffffffffULL, 0x0a010203), "IPv4 resolution group");
        // The solicited-node group uses the low 24 bits of the address: fd00::1234:5678 ends in
        // 34:56:78, giving ff02::1:ff34:5678 and so the MAC 33:33:ff:34:56:78.
        ns.check(has(seen, 0x3333ff345678ULL, 0), "IPv6 solicited-node group");
        ns.check(has(seen, 0x333300000001ULL, 0), "all-nodes group the kernel joined");
        ns.check(removed.empty(), "nothing removed while addresses only came");

        port.unassignAddress(assigned("10.1.2.3", 24));
        added.clear();
        port.collectMulticastChanges(added, removed);
        // The IPv6 address is still assigned, so its group must not show up here.
        ns.check(removed.size() == 1 && has(removed, 0xffffffffffffULL, 0x0a010203),
                 "unassigned address's group removed, and only it");
    });
}

// Covers three states of the name: held by a live port, free again after that port is destroyed,
// and held by a persistent device that no process has open.
TEST_F(TapPortTest, TakenNameIsRefusedAndTheDeviceGoesWithThePort) {
    Namespaced::run([](Namespaced& ns) {
        FrameSink sink;
        {
            TapPort first(PORT_MAC, 2800, NWID, &FrameSink::handler, &sink);
            try {
                // Same network id, hence the same device name as first, which is still alive in
                // this scope.
                TapPort second(PORT_MAC, 2800, NWID, &FrameSink::handler, &sink);
                ns.fail("a second port took the same device");
            } catch (const std::runtime_error& e) {
                ns.check(std::string(e.what()).find("kve21c000001") != std::string::npos,
                         std::string("error names the device: ") + e.what());
            }
            // The refused constructor must not have removed the device on its way out.
            ns.check(if_nametoindex("kve21c000001") != 0, "the first port's device survives");
        }
        ns.check(if_nametoindex("kve21c000001") == 0, "device removed with the port");

        // A device of that name that nothing holds open (kept by its owner)
        // is refused too, never taken over.
        const int keep = open("/dev/net/tun", O_RDWR);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, "kve21c000001", IFNAMSIZ - 1);
        // Persistence keeps the device in place after its descriptor is closed, which gives a name
        // that is taken although nothing is attached to it.
        ns.check(ioctl(keep, TUNSETIFF, &ifr) == 0 && ioctl(keep, TUNSETPERSIST, 1) == 0, "persistent device made");
        close(keep);
        try {
            TapPort taken(PORT_MAC, 2800, NWID, &FrameSink::handler, &sink);
            ns.fail("an unattached device of the same name was taken over");
        } catch (const std::runtime_error&) {
        }
    });
}

// Turns CAP_NET_ADMIN off in this process's effective set.
bool dropNetAdmin() {
    // Version 3 of the capability interface uses two 32-bit data blocks, hence the array of two.
    // Pid 0 means the caller.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_NET_ADMIN is number 12, so its bit lies in the first block, which covers 0 to 31. The
    // permitted set is left as it is.
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
    return syscall(SYS_capset, &header, data) == 0;
}

// The first half reads the setting file in the test process; the second half moves to a child,
// because dropping the capability there leaves the test process with its own.
TEST_F(TapPortTest, PortKindSettingIsReadAndADevicePortNeedsTheCapability) {
    const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                       ("kv-portkind-" + std::to_string(getpid()));
    std::filesystem::create_directories(home / "networks.d");
    const std::string setting = portKindPath(home.string(), NWID);
    EXPECT_EQ(setting, (home / "networks.d/8056c2e21c000001.port").string());
    struct Row {
        const char* label;
        const char* content;  // null: no file
        PortKind kind;
        bool throws;
    };
    // Surrounding white space is accepted, and a missing or empty file means user space. Where
    // throws is set, kind is not looked at.
    const Row rows[] = {
        {"no file", nullptr, PortKind::USER_SPACE, false},
        {"empty file", "", PortKind::USER_SPACE, false},
        {"tap", "tap\n", PortKind::TAP, false},
        {"userspace", "  userspace\n", PortKind::USER_SPACE, false},
        {"unknown word", "kernel\n", PortKind::USER_SPACE, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Removes the previous row's file, so a row with null content really runs without one.
        std::filesystem::remove(setting);
        // The temporary stream is closed at the end of the statement, so the content is written
        // out before it is read back.
        if (r.content) std::ofstream(setting) << r.content;
        if (r.throws) {
            try {
                configuredPortKind(home.string(), NWID);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                // The message must contain the path of the setting file, which tells the reader
                // what to correct.
                EXPECT_NE(std::string(e.what()).find(setting), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(configuredPortKind(home.string(), NWID), r.kind);
        }
    }

    // The table's last row left an unknown word in the file; it is replaced before the fork, so
    // the child finds a valid request for a device port.
    std::ofstream(setting) << "tap\n";
    const std::string homeText = home.string();
    Namespaced::run([&](Namespaced& ns) {
        // Checked before the drop as well, so that the refusal below can be put down to the
        // missing capability.
        ns.check(hasNetAdminCapability(), "root has the capability");
        ns.check(dropNetAdmin() && !hasNetAdminCapability(), "capability dropped");
        FrameSink sink;
        try {
            // The call is expected to throw, in which case delete is never reached; if a port is
            // made after all, it is released before the failure is reported.
            delete makeNetworkPort(homeText, PORT_MAC, 2800, NWID, &FrameSink::handler, &sink);
            ns.fail("device port made without CAP_NET_ADMIN");
        } catch (const std::runtime_error& e) {
            ns.check(std::string(e.what()).find("CAP_NET_ADMIN") != std::string::npos, e.what());
        }
    });
    // Runs in the parent alone, after the child has finished with the directory, because the child
    // leaves through _exit().
    std::filesystem::remove_all(home);
}


// Two device ports in two namespaces joined by this test as by a wire: a
// TCP stream between the kernels crosses them. The sending kernel hands
// the port large segments (offloads on); the port cuts them into frames
// within the MTU that the receiving kernel accepts, checksums and sequence
// numbers and all, so every byte arrives in order. Where the receiving
// port holds the frames of each read, as the service holds them for one
// pass over its datagrams, it writes runs joined, and the kernel takes
// those too.
struct Wire {
    TapPort* other = nullptr;
    unsigned largestFrame = 0;
    static void forward(void* arg, uint64_t, uint64_t source, uint64_t dest, unsigned etherType, unsigned,
                        const void* data, unsigned len) {
        Wire& w = *static_cast<Wire*>(arg);
        if (len > w.largestFrame) w.largestFrame = len;
        if (w.other) w.other->put(source, dest, etherType, data, len);
    }
};

void streamAcrossTwoPorts(bool joined) {
    Namespaced::run([joined](Namespaced& ns) {
        constexpr unsigned MTU = 1500;
        constexpr size_t STREAM_BYTES = 8 << 20;
        const int nsA = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        Wire toB, toA;
        TapPort a(PORT_MAC, MTU, NWID, &Wire::forward, &toB);
        ns.check(a.assignAddress(assigned("10.78.0.1", 24)), "address on A");
        if (unshare(CLONE_NEWNET) != 0) return ns.fail("second namespace");
        TapPort b(PEER_MAC, MTU, NWID, &Wire::forward, &toA);
        ns.check(b.assignAddress(assigned("10.78.0.2", 24)), "address on B");
        toB.other = &b;
        toA.other = &a;

        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(7000);
        inet_pton(AF_INET, "10.78.0.2", &at.sin_addr);
        ns.check(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 && listen(listener, 1) == 0,
                 "listen on B");
        ns.check(setns(nsA, CLONE_NEWNET) == 0, "back to A");
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(client, reinterpret_cast<sockaddr*>(&at), sizeof(at));

        std::vector<uint8_t> chunk(256 << 10);
        int server = -1;
        size_t sent = 0, received = 0;
        bool inOrder = true, closed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[4] = {{a.deviceDescriptor(), POLLIN, 0}, {b.deviceDescriptor(), POLLIN, 0},
                             {server >= 0 ? server : listener, POLLIN, 0},
                             {sent < STREAM_BYTES ? client : -1, POLLOUT, 0}};
            if (poll(fds, 4, 100) <= 0) continue;
            if (joined) {
                a.holdFrames();
                b.holdFrames();
            }
            if (fds[0].revents) a.readFrames();
            if (fds[1].revents) b.readFrames();
            a.releaseFrames();
            b.releaseFrames();
            if (fds[3].revents & POLLOUT) {
                const size_t n = std::min(chunk.size(), STREAM_BYTES - sent);
                for (size_t i = 0; i < n; ++i) chunk[i] = uint8_t((sent + i) % 251);
                const ssize_t w = write(client, chunk.data(), n);
                if (w > 0) sent += size_t(w);
                if (sent == STREAM_BYTES) shutdown(client, SHUT_WR);
            }
            if (server < 0 && (fds[2].revents & POLLIN)) {
                server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            } else if (server >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
                uint8_t got[65536];
                ssize_t r;
                while ((r = read(server, got, sizeof(got))) > 0) {
                    for (ssize_t i = 0; i < r; ++i) inOrder = inOrder && got[i] == uint8_t((received + size_t(i)) % 251);
                    received += size_t(r);
                }
                closed = r == 0;
            }
        }
        ns.check(closed && received == STREAM_BYTES, "stream of " + std::to_string(received) + " bytes of " +
                                                         std::to_string(STREAM_BYTES) + " arrived whole");
        ns.check(inOrder, "bytes in order");
        ns.check(a.segmentsCut() > 0, "the kernel handed over large segments");
        ns.check(toB.largestFrame <= MTU, "frames within the MTU: " + std::to_string(toB.largestFrame));
        ns.check((b.segmentsJoined() > 0) == joined, "segments joined: " + std::to_string(b.segmentsJoined()));
        for (int fd : {client, server, listener, nsA}) close(fd);
    });
}

TEST_F(TapPortTest, KernelLargeSegmentsAreCutIntoFramesTheOtherKernelTakes) {
    for (const bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "joined" : "frame by frame");
        streamAcrossTwoPorts(joined);
    }
}

}  // namespace
}  // namespace kv
