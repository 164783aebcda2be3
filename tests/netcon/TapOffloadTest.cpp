#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "netcon/TapOffload.hpp"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

unsigned get16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }
uint32_t get32(const uint8_t* p) { return (uint32_t(get16(p)) << 16) | get16(p + 2); }
void put16(uint8_t* p, unsigned v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The checksum as RFC 1071 states it, word by word, folded at the end: the
// model the code under test is checked against.
unsigned foldedSum(const Bytes& words) {
    uint64_t s = 0;
    for (size_t i = 0; i < words.size(); i += 2) s += (unsigned(words[i]) << 8) | (i + 1 < words.size() ? words[i + 1] : 0);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return unsigned(s);
}
// A transport segment whose checksum field is right sums, with its
// pseudo-header, to 0xffff.
bool transportChecksumHolds(const uint8_t* ip, bool v6, const uint8_t* seg, size_t len, uint8_t proto) {
    Bytes all;
    if (v6) all.assign(ip + 8, ip + 40);
    else all.assign(ip + 12, ip + 20);
    if (v6) {
        for (uint8_t b : {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), uint8_t(0),
                          uint8_t(0), uint8_t(0), proto})
            all.push_back(b);
    } else {
        for (uint8_t b : {uint8_t(0), proto, uint8_t(len >> 8), uint8_t(len)}) all.push_back(b);
    }
    all.insert(all.end(), seg, seg + len);
    return foldedSum(all) == 0xffff;
}

struct Piece {
    Bytes frame;
};
void collect(void* arg, const uint8_t* frame, size_t len) {
    static_cast<std::vector<Piece>*>(arg)->push_back(Piece{Bytes(frame, frame + len)});
}

constexpr uint8_t ACK = 0x10, PSH = 0x08, FIN = 0x01, CWR = 0x80;
constexpr size_t TCP_OPTIONS = 12;  // two NOPs and a timestamp, as the kernel sends

// One large TCP segment as the device hands it over: virtio-net header,
// Ethernet, IPv4 (with DF) or IPv6, TCP with options, payload bytes i % 251.
Bytes largeSegment(bool v6, size_t payload, unsigned gsoSize, uint8_t flags, uint32_t seq = 0xfffff000u) {
    Bytes b(VNET_HEADER_BYTES, 0);
    b[0] = VNET_FLAG_NEEDS_CSUM;
    b[1] = v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    const uint16_t size = uint16_t(gsoSize);
    std::memcpy(&b[4], &size, 2);
    const size_t ipLen = v6 ? 40 : 20, tcpLen = 20 + TCP_OPTIONS;
    const size_t eth = b.size();
    b.resize(eth + 14 + ipLen + tcpLen, 0);
    for (int i = 0; i < 12; ++i) b[eth + size_t(i)] = uint8_t(0x30 + i);
    put16(&b[eth + 12], v6 ? 0x86dd : 0x0800);
    uint8_t* ip = &b[eth + 14];
    if (v6) {
        ip[0] = 0x60;
        put16(ip + 4, unsigned(tcpLen + payload));
        ip[6] = 6;
        ip[7] = 64;
        ip[8] = 0xfd;
        ip[23] = 1;
        ip[24] = 0xfd;
        ip[39] = 2;
    } else {
        ip[0] = 0x45;
        put16(ip + 2, unsigned(ipLen + tcpLen + payload) & 0xffff);
        put16(ip + 4, 0xfffe);  // identification wraps across the pieces
        put16(ip + 6, 0x4000);
        ip[8] = 64;
        ip[9] = 6;
        const uint8_t addresses[8] = {10, 78, 0, 1, 10, 78, 0, 2};
        std::memcpy(ip + 12, addresses, 8);
    }
    uint8_t* tcp = ip + ipLen;
    put16(tcp, 40000);
    put16(tcp + 2, 7000);
    for (int i = 0; i < 4; ++i) tcp[4 + i] = uint8_t(seq >> (24 - 8 * i));
    tcp[12] = uint8_t((tcpLen / 4) << 4);
    tcp[13] = flags;
    put16(tcp + 14, 501);
    const uint8_t options[TCP_OPTIONS] = {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(tcp + 20, options, TCP_OPTIONS);
    for (size_t i = 0; i < payload; ++i) b.push_back(uint8_t(i % 251));
    return b;
}

TEST(TapOffloadTest, LargeSegmentsAreCutLikeTheKernelWould) {
    const struct {
        const char* label;
        bool v6;
        size_t payload;
        unsigned gsoSize;
    } rows[] = {
        {"v4 one byte", false, 1, 1448},
        {"v4 exactly one piece", false, 1448, 1448},
        {"v4 one byte past a piece", false, 1449, 1448},
        {"v4 64 KiB", false, 65483, 1448},
        {"v4 at a large MTU", false, 60000, 2748},
        {"v6 three pieces and a bit", true, 3 * 1428 + 5, 1428},
        {"v6 64 KiB", true, 65463, 1428},
    };
    const size_t scratchSize = 2900;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        Bytes in = largeSegment(r.v6, r.payload, r.gsoSize, ACK | PSH | FIN | CWR);
        const Bytes original = in;
        std::vector<Piece> pieces;
        Bytes scratch(scratchSize);
        const size_t n = unoffloadFrame(in.data(), in.size(), scratch.data(), scratch.size(), &collect, &pieces);
        const size_t expected = (r.payload + r.gsoSize - 1) / r.gsoSize;
        ASSERT_EQ(expected, n);
        ASSERT_EQ(expected, pieces.size());
        const size_t ipLen = r.v6 ? 40 : 20, headers = 14 + ipLen + 20 + TCP_OPTIONS;
        const uint8_t* origTcp = &original[VNET_HEADER_BYTES + 14 + ipLen];
        Bytes joined;
        for (size_t i = 0; i < pieces.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& f = pieces[i].frame;
            const bool last = i + 1 == pieces.size();
            const size_t take = last ? r.payload - i * r.gsoSize : r.gsoSize;
            ASSERT_EQ(headers + take, f.size());
            // Ethernet header and TCP ports, window and options unchanged.
            EXPECT_EQ(0, std::memcmp(f.data(), &original[VNET_HEADER_BYTES], 14));
            const uint8_t* ip = &f[14];
            const uint8_t* tcp = ip + ipLen;
            EXPECT_EQ(0, std::memcmp(tcp, origTcp, 4));
            EXPECT_EQ(0, std::memcmp(tcp + 12, origTcp + 12, 1));
            EXPECT_EQ(0, std::memcmp(tcp + 14, origTcp + 14, 2));
            EXPECT_EQ(0, std::memcmp(tcp + 20, origTcp + 20, TCP_OPTIONS));
            if (r.v6) {
                EXPECT_EQ(20 + TCP_OPTIONS + take, get16(ip + 4));
            } else {
                EXPECT_EQ(f.size() - 14, get16(ip + 2));
                EXPECT_EQ((0xfffe + i) & 0xffff, get16(ip + 4));
                EXPECT_EQ(0x4000u, get16(ip + 6));
                EXPECT_EQ(0xffffu, foldedSum(Bytes(ip, ip + 20))) << "IPv4 header checksum";
            }
            EXPECT_EQ(uint32_t(0xfffff000u + i * r.gsoSize), get32(tcp + 4)) << "sequence number";
            const uint8_t want = uint8_t(ACK | (last ? PSH | FIN : 0) | (i == 0 ? CWR : 0));
            EXPECT_EQ(want, tcp[13]) << "flags";
            EXPECT_TRUE(transportChecksumHolds(ip, r.v6, tcp, f.size() - 14 - ipLen, 6)) << "TCP checksum";
            joined.insert(joined.end(), f.begin() + long(headers), f.end());
        }
        EXPECT_EQ(Bytes(original.end() - long(r.payload), original.end()), joined);
    }
}

// A plain frame still lacking its transport checksum leaves with it done:
// the kernel put the pseudo-header's sum in the field.
TEST(TapOffloadTest, AFrameWithoutItsChecksumGetsItAndOthersPassAsTheyAre) {
    const std::string text = "odd-sized payload";
    Bytes frame(14 + 20 + 8, 0);
    put16(&frame[12], 0x0800);
    uint8_t* ip = &frame[14];
    ip[0] = 0x45;
    ip[9] = 17;
    const uint8_t addresses[8] = {10, 78, 0, 1, 10, 78, 0, 2};
    std::memcpy(ip + 12, addresses, 8);
    const size_t udpLen = 8 + text.size();
    put16(ip + 2, unsigned(20 + udpLen));
    put16(ip + 20, 5000);
    put16(ip + 22, 6000);
    put16(ip + 24, unsigned(udpLen));
    frame.insert(frame.end(), text.begin(), text.end());
    ip = &frame[14];
    Bytes pseudo(ip + 12, ip + 20);
    for (uint8_t b : {uint8_t(0), uint8_t(17), uint8_t(0), uint8_t(udpLen)}) pseudo.push_back(b);
    put16(ip + 26, foldedSum(pseudo));

    for (bool needsSum : {true, false}) {
        SCOPED_TRACE(needsSum);
        Bytes in(VNET_HEADER_BYTES, 0);
        if (needsSum) {
            in[0] = VNET_FLAG_NEEDS_CSUM;
            const uint16_t start = 34, offset = 6;
            std::memcpy(&in[6], &start, 2);
            std::memcpy(&in[8], &offset, 2);
        }
        in.insert(in.end(), frame.begin(), frame.end());
        std::vector<Piece> out;
        Bytes scratch(64);
        ASSERT_EQ(1u, unoffloadFrame(in.data(), in.size(), scratch.data(), scratch.size(), &collect, &out));
        ASSERT_EQ(1u, out.size());
        const Bytes& f = out[0].frame;
        ASSERT_EQ(frame.size(), f.size());
        EXPECT_EQ(0, std::memcmp(f.data(), frame.data(), 40)) << "only the checksum changes";
        EXPECT_EQ(needsSum, transportChecksumHolds(&f[14], false, &f[34], udpLen, 17));
    }
}

// Headers that do not describe their frame: nothing is emitted, so the
// frame is dropped, and nothing is read or written outside it.
TEST(TapOffloadTest, MalformedHeadersAndFramesAreDropped) {
    auto gso = [](Bytes b, uint8_t type) { b[1] = type; return b; };
    auto gsoSize = [](Bytes b, uint16_t size) { std::memcpy(&b[4], &size, 2); return b; };
    auto at = [](Bytes b, size_t i, uint8_t v) { b[VNET_HEADER_BYTES + i] = v; return b; };
    auto plain = [](uint16_t start, uint16_t offset, size_t frameLen) {
        Bytes b(VNET_HEADER_BYTES + frameLen, 0);
        b[0] = VNET_FLAG_NEEDS_CSUM;
        std::memcpy(&b[6], &start, 2);
        std::memcpy(&b[8], &offset, 2);
        return b;
    };
    const Bytes v4 = largeSegment(false, 4000, 1448, ACK);
    const Bytes v6 = largeSegment(true, 4000, 1428, ACK);
    const struct {
        const char* label;
        Bytes in;
        size_t scratch;
    } rows[] = {
        {"shorter than the header", Bytes(VNET_HEADER_BYTES - 1, 0), 2900},
        {"UDP segmentation never offered", gso(v4, 3), 2900},
        {"unknown segmentation type", gso(v4, 5), 2900},
        {"ECN mark on a plain frame", gso(v4, VNET_GSO_ECN), 2900},
        {"IPv4 segmentation of an IPv6 frame", gso(v6, VNET_GSO_TCPV4), 2900},
        {"IPv6 segmentation of an IPv4 frame", gso(v4, VNET_GSO_TCPV6), 2900},
        {"piece size zero", gsoSize(v4, 0), 2900},
        {"piece larger than the scratch", gsoSize(v4, 2900), 2900},
        {"IPv4 carrying UDP", at(v4, 14 + 9, 17), 2900},
        {"IPv4 header length below 20", at(v4, 14, 0x44), 2900},
        {"IPv4 fragment", at(v4, 14 + 6, 0x20), 2900},
        {"IPv4 header length past the frame", at(v4, 14, 0x4f), 2900},
        {"IPv6 with an extension header", at(v6, 14 + 6, 0), 2900},
        {"wrong IP version", at(v4, 14, 0x65), 2900},
        {"TCP header length below 20", at(v4, 14 + 20 + 12, 0x40), 2900},
        {"TCP header past the frame", Bytes(v4.begin(), v4.begin() + long(VNET_HEADER_BYTES + 14 + 20 + 10)), 2900},
        {"checksum start past the frame", plain(60, 0, 60), 64},
        {"checksum field past the frame", plain(50, 9, 60), 64},
        {"checksum field straddling the end", plain(40, 19, 60), 64},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // Exact-size copies, so a sanitizer sees any read past the end.
        std::unique_ptr<uint8_t[]> in(new uint8_t[r.in.size()]);
        if (!r.in.empty()) std::memcpy(in.get(), r.in.data(), r.in.size());
        std::unique_ptr<uint8_t[]> scratch(new uint8_t[r.scratch]);
        std::vector<Piece> out;
        EXPECT_EQ(0u, unoffloadFrame(in.get(), r.in.size(), scratch.get(), r.scratch, &collect, &out));
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace kv
