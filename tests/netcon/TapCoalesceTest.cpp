/*
 * Builds Ethernet frames by hand, feeds them to a TcpCoalescer and captures its writes through a
 * callback. The first test cuts those writes apart again with unoffloadFrame and wants the input
 * back byte for byte, besides a set number of writes. That exact comparison is why the frames need
 * real checksums and IPv4 ids that count up along a run. The second test looks at when writes
 * happen: at flush, or earlier when a frame arrives that cannot join.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netcon/TapCoalesce.hpp"
#include "netcon/TapOffload.hpp"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// Stores in network byte order and drops bits above the sixteenth.
void put16(uint8_t* p, unsigned v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

constexpr uint8_t ACK = 0x10, PSH = 0x08, FIN = 0x01, SYN = 0x02;

// The defaults give a plain IPv4 data segment; a table row changes just the fields that matter to
// it.
struct Seg {
    bool v6 = false;
    unsigned port = 40000;
    uint32_t seq = 0;
    uint32_t ack = 77;
    uint8_t flags = ACK;
    size_t payload = 1000;
    unsigned id = 0;
    bool corrupt = false;
    bool udp = false;
};

// An Ethernet frame as a peer's kernel sends it: TCP with a timestamp
// option, correct checksums (unless corrupt), payload bytes from seq.
Bytes frameOf(const Seg& s) {
    // 32 is the 20-byte TCP header plus 12 bytes of options.
    const size_t ipLen = s.v6 ? 40 : 20, l4 = s.udp ? 8 : 32;
    Bytes f(14 + ipLen + l4, 0);
    for (int i = 0; i < 12; ++i) f[size_t(i)] = uint8_t(0x40 + i);
    put16(&f[12], s.v6 ? 0x86dd : 0x0800);
    // Each byte follows from its sequence number, so misplaced data shows: the payload at 1000
    // starts with 247, the one at 2000 with 243.
    for (size_t i = 0; i < s.payload; ++i) f.push_back(uint8_t((s.seq + i) % 251));
    uint8_t* ip = &f[14];
    const uint8_t proto = s.udp ? 17 : 6;
    const size_t l4Len = f.size() - 14 - ipLen;
    if (s.v6) {
        ip[0] = 0x60;
        put16(ip + 4, unsigned(l4Len));
        ip[6] = proto;
        ip[7] = 64;
        ip[8] = 0xfd;
        ip[23] = 1;
        ip[24] = 0xfd;
        ip[39] = 2;
    } else {
        ip[0] = 0x45;
        put16(ip + 2, unsigned(f.size() - 14));
        put16(ip + 4, s.id);
        put16(ip + 6, 0x4000);
        ip[8] = 64;
        ip[9] = proto;
        const uint8_t a[8] = {10, 78, 0, 2, 10, 78, 0, 1};
        std::memcpy(ip + 12, a, 8);
        // Summed while the checksum field is still zero, as the algorithm requires; the TCP and
        // UDP sums below rely on the same.
        put16(ip + 10, finishInternetSum(internetSum(ip, 20, 0)));
    }
    uint8_t* l = ip + ipLen;
    put16(l, s.port);
    put16(l + 2, 7000);
    // The pseudo-header sum (both addresses, protocol and length) is the starting value for the
    // sum over the TCP or UDP part.
    uint32_t pseudo = s.v6 ? internetSum(ip + 8, 32, 0) : internetSum(ip + 12, 8, 0);
    pseudo += proto + uint32_t(l4Len);
    if (s.udp) {
        put16(l + 4, unsigned(l4Len));
        put16(l + 6, finishInternetSum(internetSum(l, l4Len, pseudo)));
        return f;
    }
    put32(l + 4, s.seq);
    put32(l + 8, s.ack);
    // Header length in the upper four bits: 8 words of 4 bytes, options included.
    l[12] = 0x80;
    l[13] = s.flags;
    put16(l + 14, 512);
    const uint8_t options[12] = {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0};
    std::memcpy(l + 20, options, 12);
    put16(l + 16, finishInternetSum(internetSum(l, l4Len, pseudo)));
    // Flips a payload byte after the checksum is set, so the two disagree. Were this frame joined,
    // cutting it out with a fresh checksum would hide the damage. Needs a payload of at least 9
    // bytes.
    if (s.corrupt) l[40] ^= 0xff;
    return f;
}

// Copies every write into its own entry, so writes.size() is the number of writes.
struct Device {
    std::vector<Bytes> writes;
    static void write(void* arg, const uint8_t* p, size_t len) {
        static_cast<Device*>(arg)->writes.emplace_back(p, p + len);
    }
};
void collect(void* arg, const uint8_t* frame, size_t len) {
    static_cast<std::vector<Bytes>*>(arg)->emplace_back(frame, frame + len);
}

// A run of n full segments of one flow from seq on.
std::vector<Seg> run(size_t n, uint32_t seq = 1000, size_t payload = 1000, bool v6 = false, unsigned id = 0) {
    std::vector<Seg> out;
    for (size_t i = 0; i < n; ++i) {
        Seg s;
        s.v6 = v6;
        s.seq = seq + uint32_t(i * payload);
        s.payload = payload;
        // Consecutive ids, as cutting a joined IPv4 run numbers its frames upwards from the first.
        s.id = id + unsigned(i);
        out.push_back(s);
    }
    return out;
}
std::vector<Seg> operator+(std::vector<Seg> a, const std::vector<Seg>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Works on a copy; the lambdas passed in capture nothing and so convert to a plain function
// pointer.
Seg with(Seg s, void (*change)(Seg&)) {
    change(s);
    return s;
}

// What reaches the device, cut again the way the kernel would take it, is
// exactly what came from the network, in order; runs join where they may.
TEST(TcpCoalescerTest, JoinedWritesCutBackToTheFramesThatCameInOrder) {
    const std::vector<Seg> ten = run(10);
    const Seg next = run(1, 11000)[0];
    // The writes column follows from where runs break. Four segments from 1000 reach 5000, the
    // 10-byte one there still joins as the last, and three more from 5010 make the second write.
    // In the row with a longer segment, 500-byte ones at 1000 and 1500 lead straight to 2000, so
    // size alone splits them. Sixty payloads of 1400 are 84,000 bytes, more than one 16-bit IP
    // length can state but less than two.
    const struct {
        const char* label;
        std::vector<Seg> in;
        size_t writes;
    } rows[] = {
        {"one segment alone", run(1), 1},
        {"ten in order join", ten, 1},
        {"a shorter one ends the run", run(4) + std::vector<Seg>{with(run(1, 5000)[0], [](Seg& s) { s.payload = 10; s.id = 4; })} + run(3, 5010), 2},
        {"a gap starts a new run", run(3) + run(3, 9000, 1000, false, 3), 2},
        {"another flow between", run(3) + std::vector<Seg>{with(next, [](Seg& s) { s.port = 40001; })} + run(3, 4000, 1000, false, 4), 3},
        {"a corrupt one goes alone", run(3) + std::vector<Seg>{with(run(1, 4000)[0], [](Seg& s) { s.corrupt = true; s.id = 3; })} + run(3, 5000, 1000, false, 4), 3},
        {"PSH ends its run", run(2) + std::vector<Seg>{with(run(1, 3000)[0], [](Seg& s) { s.flags = ACK | PSH; s.id = 2; })} + run(2, 4000, 1000, false, 3), 2},
        {"SYN and FIN go alone", std::vector<Seg>{with(run(1)[0], [](Seg& s) { s.flags = SYN | ACK; s.payload = 0; })} + run(2, 1000, 1000, false, 1) + std::vector<Seg>{with(run(1, 3000)[0], [](Seg& s) { s.flags = FIN | ACK; s.id = 3; })}, 3},
        {"UDP between", run(2) + std::vector<Seg>{with(next, [](Seg& s) { s.udp = true; })} + run(2, 3000, 1000, false, 2), 3},
        {"a new acknowledgement starts a new run", run(2) + std::vector<Seg>{with(run(1, 3000)[0], [](Seg& s) { s.ack = 78; s.id = 2; })}, 2},
        {"a longer one starts a new run", run(2, 1000, 500) + run(2, 2000, 1000, false, 2), 2},
        {"IPv6 runs join", run(8, 1000, 1200, true), 1},
        {"past 64 KiB a run is split", run(60, 1000, 1400), 2},
        {"an empty acknowledgement goes alone", std::vector<Seg>{with(run(1)[0], [](Seg& s) { s.payload = 0; })} + run(2, 1000, 1000, false, 1), 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        Device device;
        TcpCoalescer c(&Device::write, &device);
        std::vector<Bytes> sent;
        for (const Seg& s : r.in) {
            sent.push_back(frameOf(s));
            // The second pointer and the length describe the IP packet, past the 14-byte Ethernet
            // header.
            c.add(sent.back().data(), sent.back().data() + 14, sent.back().size() - 14);
        }
        c.flush();
        EXPECT_EQ(r.writes, device.writes.size());
        std::vector<Bytes> cut;
        // Roomier than the largest frame built here, 14 + 20 + 32 + 1400 = 1466 bytes.
        Bytes scratch(2900);
        for (Bytes& w : device.writes) {
            const size_t n = unoffloadFrame(w.data(), w.size(), scratch.data(), scratch.size(), &collect, &cut);
            EXPECT_GT(n, 0u) << "a write the device would refuse";
        }
        // Stops here on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(sent.size(), cut.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], cut[i]) << "frame " << i;
    }
}

// Nothing is written before flush while a run can still grow; a frame that
// cannot join is written at once, after what was held.
TEST(TcpCoalescerTest, HeldFramesWaitForFlushAndKeepTheirPlace) {
    Device device;
    TcpCoalescer c(&Device::write, &device);
    for (const Seg& s : run(3)) {
        // Each frame is destroyed at the end of its pass, so the coalescer cannot hold on to the
        // pointer until flush.
        const Bytes f = frameOf(s);
        c.add(f.data(), f.data() + 14, f.size() - 14);
    }
    EXPECT_TRUE(device.writes.empty());
    Seg u;
    u.udp = true;
    const Bytes f = frameOf(u);
    c.add(f.data(), f.data() + 14, f.size() - 14);
    // The UDP frame pushes out the held run first and then itself, which keeps arrival order.
    ASSERT_EQ(2u, device.writes.size());
    EXPECT_EQ(VNET_GSO_TCPV4, device.writes[0][1]);
    // The count includes the segment that opened the run, but not the UDP frame.
    EXPECT_EQ(3u, c.segmentsJoined());
    EXPECT_EQ(f, Bytes(device.writes[1].begin() + long(VNET_HEADER_BYTES), device.writes[1].end()));
    // Nothing is held any more, so this flush must add no write.
    c.flush();
    EXPECT_EQ(2u, device.writes.size());
}

}  // namespace
}  // namespace kv
