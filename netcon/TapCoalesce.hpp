#ifndef KV_NETCON_TAPCOALESCE_HPP
#define KV_NETCON_TAPCOALESCE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kv {

// Joins in-order TCP segments of one flow, as they come from the network,
// into one large segment for a device opened with the virtio-net header:
// the kernel then takes a run of segments as one (its own receive offload
// does the same for a real interface). Only plain data segments join: TCP
// over IPv4 without options or IPv6 without extension headers, ACK (and
// PSH on the last) only, each with a correct checksum, the next in
// sequence with the same addresses, ports, acknowledgement, window and TCP
// options, none longer than the first; a shorter or PSH one ends the run.
// Anything else leaves the run as it is and goes alone, after it.
//
// Not thread-safe: its owner serialises add(), flush() and the writes.
class TcpCoalescer {
public:
    // Writes one read's worth to the device: virtio-net header and frame.
    using Write = void (*)(void* arg, const uint8_t* headerAndFrame, size_t len);

    TcpCoalescer(Write write, void* arg);

    // One Ethernet frame: its 14-byte header and its payload. Written now
    // or held to join the next; held frames leave at the latest at flush().
    void add(const uint8_t* ethernet, const uint8_t* payload, size_t len);
    // Writes what is held.
    void flush();

    // Segments that left joined to others so far.
    uint64_t segmentsJoined() const { return segmentsJoined_; }

private:
    // Checks a frame and finds its layout; false for one that cannot join.
    bool parse(const uint8_t* frame, size_t len);
    bool extendsHeld(const uint8_t* frame, size_t len) const;
    void hold(const uint8_t* frame, size_t len);
    void writeAlone(const uint8_t* frame, size_t len);

    const Write write_;
    void* const arg_;
    std::unique_ptr<uint8_t[]> held_;  // virtio-net header, then the joined frame
    std::unique_ptr<uint8_t[]> frame_;  // the frame being looked at
    size_t heldLength_ = 0;  // frame bytes held (0: none)
    // Layout of the frame parse() last accepted.
    bool v6_ = false;
    size_t ipLength_ = 0, headers_ = 0, payload_ = 0;
    uint32_t seq_ = 0;
    bool push_ = false;
    // The held run.
    bool heldV6_ = false;
    size_t heldHeaders_ = 0, segmentSize_ = 0;
    unsigned segments_ = 0;
    uint32_t nextSeq_ = 0;
    uint64_t segmentsJoined_ = 0;
};

}  // namespace kv

#endif
