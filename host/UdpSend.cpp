#include "host/UdpSend.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "wire/Packet.hpp"

namespace kv {

namespace {

// Messages per sendmmsg call; the kernel takes at most 1024.
constexpr size_t UDP_BATCH_MAX = 64;
// Datagrams one segmented message carries (the kernel takes 64 at least),
// and their bytes, within what one IP packet's length field describes.
constexpr size_t UDP_SEGMENTS_MAX = 64;
constexpr size_t UDP_SEGMENTED_BYTES_MAX = 65000;

// Set once the kernel refuses a segmented send (no checksum offload on the
// way, a socket without checksums, a path MTU below a segment): from then on
// every datagram of that family goes as a message of its own (an IPv6 path
// below a segment's size says nothing of IPv4). Relaxed: a thread that reads
// it late only makes one more refused attempt, which falls back as well.
std::atomic<bool> segmentationRefused[2] = {{false}, {false}};
std::atomic<bool>& refusedFor(const InetAddress& to) { return segmentationRefused[to.isV6() ? 1 : 0]; }

struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint16_t))];
};

// Fills m for count datagrams of one destination and TTL whose iovecs are
// parts; with more than one, the kernel cuts the message at segmentSize
// bytes (all pieces that size, the last one possibly shorter). control must
// outlive the send.
void describe(msghdr& m, iovec* parts, size_t count, Control& control, const InetAddress& to, unsigned ttl,
              unsigned segmentSize) {
    m = msghdr{};
    m.msg_name = const_cast<sockaddr*>(to.asSockaddr());
    m.msg_namelen = to.sockaddrLength();
    m.msg_iov = parts;
    m.msg_iovlen = count;
    const bool hasTtl = ttl && to.isV4();
    if (!hasTtl && count == 1) return;
    m.msg_control = control.bytes;
    m.msg_controllen = sizeof(control.bytes);
    size_t used = 0;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (hasTtl) {
        const int hops = ttl <= 255 ? int(ttl) : 255;
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TTL;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &hops, sizeof(hops));
        used += CMSG_SPACE(sizeof(int));
        c = CMSG_NXTHDR(&m, c);
    }
    if (count > 1) {
        const uint16_t size = uint16_t(segmentSize);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        std::memcpy(CMSG_DATA(c), &size, sizeof(size));
        used += CMSG_SPACE(sizeof(uint16_t));
    }
    m.msg_controllen = used;
}

// How many datagrams from first on can leave as one segmented message:
// same socket, destination and TTL, equal lengths, the last possibly shorter.
size_t segmentRun(const OutputPacket* d, size_t count) {
    if (refusedFor(*d[0].to).load(std::memory_order_relaxed)) return 1;
    const unsigned size = d[0].length;
    size_t run = 1, bytes = size;
    while (run < count && run < UDP_SEGMENTS_MAX && size > 0) {
        const OutputPacket& next = d[run];
        if (next.descriptor != d[0].descriptor || next.ttl != d[0].ttl || !(*next.to == *d[0].to) ||
            next.length > size || next.length == 0 || bytes + next.length > UDP_SEGMENTED_BYTES_MAX)
            break;
        bytes += next.length;
        ++run;
        if (next.length < size) break;  // a shorter one ends the message
    }
    return run;
}

// Datagrams reordered at once (a batch is cut into pieces of this many).
constexpr size_t UDP_REORDER_MAX = 128;

// A packet cut into pieces completes when its last piece arrives. Heads that
// leave before the other datagrams of their batch therefore change nothing
// in the order packets complete at the peer, as long as none of a head's own
// fragments went before it; and all heads have one length, so together they
// leave as one segmented run, as the fragments behind them do.
bool isFragmentedHead(const OutputPacket& d) {
    const uint8_t* p = static_cast<const uint8_t*>(d.data);
    return d.length == DATAGRAM_PAYLOAD_LIMIT && d.ttl == 0 && p[PACKET_IDX_SOURCE] != FRAGMENT_INDICATOR &&
           (p[PACKET_IDX_FLAGS] & PACKET_FLAG_FRAGMENTED) != 0;
}
bool isFragment(const OutputPacket& d) {
    return d.length > PACKET_IDX_SOURCE && static_cast<const uint8_t*>(d.data)[PACKET_IDX_SOURCE] == FRAGMENT_INDICATOR;
}

// Heads first, then the rest, each in the order given; out holds count.
void headsFirst(const OutputPacket* in, size_t count, OutputPacket* out) {
    const uint8_t* fragmentIds[UDP_REORDER_MAX];
    size_t fragments = 0, heads = 0;
    bool moved[UDP_REORDER_MAX] = {};
    for (size_t i = 0; i < count; ++i) {
        if (isFragment(in[i])) {
            fragmentIds[fragments++] = static_cast<const uint8_t*>(in[i].data);
            continue;
        }
        if (!isFragmentedHead(in[i])) continue;
        bool ownFragmentBefore = false;
        for (size_t f = 0; f < fragments && !ownFragmentBefore; ++f)
            ownFragmentBefore = std::memcmp(fragmentIds[f], in[i].data, PACKET_IDX_DEST) == 0;
        if (ownFragmentBefore) continue;
        out[heads++] = in[i];
        moved[i] = true;
    }
    for (size_t i = 0; i < count; ++i)
        if (!moved[i]) out[heads++] = in[i];
}

size_t sendInOrder(const OutputPacket* datagrams, size_t count);

}  // namespace

bool sendUdp(int fd, const InetAddress& to, const void* data, unsigned len, unsigned ttl) {
    msghdr m;
    iovec part{const_cast<void*>(data), len};
    Control control;
    describe(m, &part, 1, control, to, ttl, len);
    const ssize_t n = ::sendmsg(fd, &m, 0);
    return n >= 0 && size_t(n) == len;
}

size_t sendUdpBatch(const OutputPacket* datagrams, size_t count) {
    if (count == 1) {
        const OutputPacket& d = datagrams[0];
        return sendUdp(d.descriptor, *d.to, d.data, d.length, d.ttl) ? 1 : 0;
    }
    size_t taken = 0;
    OutputPacket ordered[UDP_REORDER_MAX];
    for (size_t at = 0; at < count; at += UDP_REORDER_MAX) {
        const size_t n = count - at < UDP_REORDER_MAX ? count - at : UDP_REORDER_MAX;
        headsFirst(datagrams + at, n, ordered);
        taken += sendInOrder(ordered, n);
    }
    return taken;
}

namespace {

size_t sendInOrder(const OutputPacket* datagrams, size_t count) {
    mmsghdr messages[UDP_BATCH_MAX];
    iovec parts[UDP_BATCH_MAX * 2];
    Control controls[UDP_BATCH_MAX];
    size_t firstOf[UDP_BATCH_MAX], countOf[UDP_BATCH_MAX];
    size_t taken = 0;
    size_t i = 0;
    while (i < count) {
        // One sendmmsg: messages of one socket, each one datagram or a
        // segmented run, holding at most UDP_BATCH_MAX * 2 datagrams.
        const int fd = datagrams[i].descriptor;
        size_t batched = 0, held = 0;
        while (i + held < count && batched < UDP_BATCH_MAX && datagrams[i + held].descriptor == fd) {
            size_t run = segmentRun(datagrams + i + held, count - i - held);
            if (held + run > UDP_BATCH_MAX * 2) run = UDP_BATCH_MAX * 2 - held;
            if (run == 0) break;
            const OutputPacket& d = datagrams[i + held];
            for (size_t k = 0; k < run; ++k) {
                const OutputPacket& p = datagrams[i + held + k];
                parts[held + k] = iovec{const_cast<void*>(p.data), p.length};
            }
            describe(messages[batched].msg_hdr, parts + held, run, controls[batched], *d.to, d.ttl, d.length);
            messages[batched].msg_len = 0;
            firstOf[batched] = i + held;
            countOf[batched] = run;
            held += run;
            ++batched;
        }
        size_t sent = 0;
        while (sent < batched) {
            const int n = ::sendmmsg(fd, messages + sent, unsigned(batched - sent), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The first of the rest was refused. A single one is passed
                // over, as is a segmented one the socket had no room for; a
                // segmented one refused for another reason goes again
                // datagram by datagram.
                const int error = errno;
                const bool full = error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
                if (countOf[sent] > 1 && !full) {
                    if (error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP)
                        refusedFor(*datagrams[firstOf[sent]].to).store(true, std::memory_order_relaxed);
                    for (size_t k = 0; k < countOf[sent]; ++k) {
                        const OutputPacket& p = datagrams[firstOf[sent] + k];
                        if (sendUdp(p.descriptor, *p.to, p.data, p.length, p.ttl)) ++taken;
                    }
                }
                ++sent;
                continue;
            }
            for (int k = 0; k < n; ++k) {
                const size_t m = sent + size_t(k);
                size_t bytes = 0;
                for (size_t j = 0; j < countOf[m]; ++j) bytes += datagrams[firstOf[m] + j].length;
                if (messages[m].msg_len == bytes) taken += countOf[m];
            }
            sent += size_t(n);
        }
        i += held;
    }
    return taken;
}

}  // namespace
}  // namespace kv
