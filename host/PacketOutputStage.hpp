#ifndef KV_HOST_PACKETOUTPUTSTAGE_HPP
#define KV_HOST_PACKETOUTPUTSTAGE_HPP

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"
#include "core/Thread.hpp"

namespace kv {

// One packet for the kernel: a datagram (descriptor, destination, TTL) or a
// device frame (descriptor only). head, when set, is written before data.
struct OutputPacket {
    int descriptor = -1;
    const InetAddress* to = nullptr;
    unsigned ttl = 0;
    const void* head = nullptr;
    unsigned headLength = 0;
    const void* data = nullptr;
    unsigned length = 0;
};

// Writes packets in order and tells how many of them the kernel took whole
// (one that fails is passed over, the rest still go). Called on the
// producer's thread (one packet) or the stage's own (a batch).
using OutputWriter = size_t (*)(const OutputPacket* packets, size_t count);

// Hands packets to the kernel on a thread of its own while producers
// burst. A UDP send runs the whole local delivery path in the sender's
// context, a device write the receiving stack; on a busy link that work,
// not ours, bounds one thread. With the stage it runs beside the producer.
// A packet after a quiet spell, with nothing queued, is written by its
// producer at once, so a lone packet (a ping, a handshake) pays no hand-off.
//
// Packets one thread offers leave in the order offered. A full queue makes
// the producer wait for room (the stage's writes never block), which slows
// the producer's reading as a busy link would. The slots' buffers, grown
// by a burst, are freed once the stage has had nothing to do for
// releaseAfterMs, so an idle node does not keep a burst's worth of memory.
// Thread-safe.
class PacketOutputStage {
public:
    // name: the thread's name (at most 15 characters). Throws
    // std::runtime_error if the thread cannot start.
    PacketOutputStage(OutputWriter writer, const char* name, unsigned releaseAfterMs = 1000);
    ~PacketOutputStage();
    PacketOutputStage(const PacketOutputStage&) = delete;
    PacketOutputStage& operator=(const PacketOutputStage&) = delete;

    // True when written, or queued (the write's own outcome is then not
    // known, as for a datagram the kernel queues).
    bool offer(const OutputPacket& packet);
    // Queues count packets in order under one lock (waiting for room as
    // offer does), for a producer that made a batch of them.
    void offerAll(const OutputPacket* packets, size_t count);

    // Writes what is queued and ends the thread; later offers are written
    // directly. Idempotent; called by the owner only (not concurrently with
    // itself or the destructor).
    void stop();

    // Bytes the slots' buffers hold now (queued or kept for reuse).
    size_t heldBytes();

    void threadMain();

private:
    struct Slot {
        int descriptor = -1;
        InetAddress to;
        bool hasDestination = false;
        unsigned ttl = 0;
        unsigned length = 0;
        std::vector<uint8_t> bytes;  // grows to the largest packet held, then stays
    };
    // Caller holds lock_.
    bool isIdle() const { return queued_ == 0 && !writing_; }
    void enqueue(const OutputPacket& packet);
    // Writes count slots from start; the thread's only, outside the lock.
    void writeSlots(size_t start, size_t count);
    // Caller holds lock_ and nothing is queued.
    void releaseSlots();

    const OutputWriter writer_;
    const unsigned releaseAfterMs_;
    char name_[16] = {};
    Mutex lock_;  // guards everything below but thread_ and writer_
    std::condition_variable_any work_;   // signalled when a packet arrives for a sleeping stage
    std::condition_variable_any room_;   // signalled when slots come free for a waiting producer
    std::vector<Slot> ring_;
    std::vector<OutputPacket> batch_;  // the thread's only
    size_t first_ = 0;    // oldest queued slot
    size_t queued_ = 0;   // slots queued, including those being written
    bool writing_ = false;  // the thread is writing slots taken from the queue
    bool sleeping_ = false;
    bool stopping_ = false;
    bool threadDone_ = false;  // the thread has left: offers are written directly
    bool holdsBytes_ = false;  // some slot kept its buffer since the last release
    unsigned producersWaiting_ = 0;
    uint64_t lastOfferUs_ = 0;
    Thread thread_;
    bool joined_ = false;  // the owner's only
};

}  // namespace kv

#endif
