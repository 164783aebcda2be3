#include "host/PacketOutputStage.hpp"

#include <malloc.h>

#include <chrono>
#include <cstring>

#include "host/DataThread.hpp"
#include "host/OsUtils.hpp"

namespace kv {

namespace {
// Our tuning, not the protocol's. Offers closer together than this are a
// burst: a busy link offers every few microseconds, a request and its
// answer are a round trip (a hundred microseconds or more) apart.
constexpr uint64_t STAGE_BURST_GAP_US = 50;
// Enough for a few windows' worth of full datagrams, little memory.
constexpr size_t STAGE_SLOTS = 512;
// Packets taken from the queue per lock.
constexpr size_t STAGE_BATCH = 64;
}  // namespace

PacketOutputStage::PacketOutputStage(OutputWriter writer, const char* name, unsigned releaseAfterMs)
    : writer_(writer), releaseAfterMs_(releaseAfterMs), ring_(STAGE_SLOTS), batch_(STAGE_BATCH) {
    std::strncpy(name_, name, sizeof(name_) - 1);
    thread_ = Thread::start(this);
}

PacketOutputStage::~PacketOutputStage() { stop(); }

void PacketOutputStage::stop() {
    if (joined_) return;
    {
        Mutex::Lock l(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    Thread::join(thread_);
    joined_ = true;
}

bool PacketOutputStage::offer(const OutputPacket& packet) {
    {
        std::unique_lock<Mutex> l(lock_);
        const uint64_t t = OsUtils::monotonicMicros();
        const bool burst = t - lastOfferUs_ < STAGE_BURST_GAP_US;
        lastOfferUs_ = t;
        const bool direct = threadDone_ || (!burst && isIdle());
        if (!direct) {
            while (queued_ == ring_.size() && !threadDone_) {
                ++producersWaiting_;
                room_.wait(l);
                --producersWaiting_;
            }
            if (!threadDone_) {
                enqueue(packet);
                const bool wake = sleeping_;
                l.unlock();
                if (wake) work_.notify_one();
                return true;
            }
        }
    }
    return writer_(&packet, 1) == 1;
}

void PacketOutputStage::offerAll(const OutputPacket* packets, size_t count) {
    size_t queued = 0;
    bool wake = false;
    {
        std::unique_lock<Mutex> l(lock_);
        lastOfferUs_ = OsUtils::monotonicMicros();
        while (queued < count && !threadDone_) {
            if (queued_ == ring_.size()) {
                // Wake the stage before waiting: it may sleep on a full ring
                // this call filled.
                if (sleeping_) work_.notify_one();
                ++producersWaiting_;
                room_.wait(l);
                --producersWaiting_;
                continue;
            }
            enqueue(packets[queued++]);
            wake = true;
        }
        wake = wake && sleeping_;
    }
    if (wake) work_.notify_one();
    // The thread has ended: the rest are written here, in order.
    if (queued < count) (void)writer_(packets + queued, count - queued);
}

void PacketOutputStage::enqueue(const OutputPacket& packet) {
    Slot& s = ring_[(first_ + queued_) % ring_.size()];
    s.descriptor = packet.descriptor;
    s.hasDestination = packet.to != nullptr;
    if (packet.to) s.to = *packet.to;
    s.ttl = packet.ttl;
    s.length = packet.headLength + packet.length;
    if (s.bytes.size() < s.length) s.bytes.resize(s.length);
    holdsBytes_ = true;
    if (packet.headLength) std::memcpy(s.bytes.data(), packet.head, packet.headLength);
    if (packet.length) std::memcpy(s.bytes.data() + packet.headLength, packet.data, packet.length);
    ++queued_;
}

size_t PacketOutputStage::heldBytes() {
    Mutex::Lock l(lock_);
    size_t held = 0;
    for (const Slot& s : ring_) held += s.bytes.capacity();
    return held;
}

void PacketOutputStage::releaseSlots() {
    for (Slot& s : ring_) std::vector<uint8_t>().swap(s.bytes);
    holdsBytes_ = false;
}

void PacketOutputStage::writeSlots(size_t start, size_t count) {
    batch_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const Slot& slot = ring_[(start + i) % ring_.size()];
        OutputPacket& p = batch_[i];
        p.descriptor = slot.descriptor;
        p.to = slot.hasDestination ? &slot.to : nullptr;
        p.ttl = slot.ttl;
        p.data = slot.bytes.data();
        p.length = slot.length;
    }
    (void)writer_(batch_.data(), count);
}

void PacketOutputStage::threadMain() {
    enterDataThread(name_);
    std::unique_lock<Mutex> l(lock_);
    for (;;) {
        // A drained stage sleeps on the kernel at once; the producer that
        // queues into an empty stage wakes it.
        // After a burst it wakes once more, when the quiet has lasted, to
        // free the slots' buffers; the next burst grows them again.
        while (queued_ == 0 && !stopping_) {
            sleeping_ = true;
            if (!holdsBytes_) {
                work_.wait(l);
            } else if (work_.wait_for(l, std::chrono::milliseconds(releaseAfterMs_)) == std::cv_status::timeout &&
                       queued_ == 0 && !stopping_) {
                releaseSlots();
                // The freed buffers lie scattered in the heap; hand their
                // pages back to the kernel. Unlocked: producers may go on.
                l.unlock();
                (void)malloc_trim(0);
                l.lock();
            }
            sleeping_ = false;
        }
        if (queued_ == 0) break;  // stopping, and everything written
        const size_t start = first_;
        const size_t taken = queued_ < STAGE_BATCH ? queued_ : STAGE_BATCH;
        writing_ = true;
        l.unlock();
        // The taken slots stay counted in queued_, so no producer reuses them.
        writeSlots(start, taken);
        l.lock();
        writing_ = false;
        first_ = (first_ + taken) % ring_.size();
        queued_ -= taken;
        if (producersWaiting_) room_.notify_all();
    }
    threadDone_ = true;
    if (producersWaiting_) room_.notify_all();
}

}  // namespace kv
