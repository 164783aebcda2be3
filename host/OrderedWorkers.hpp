#ifndef KV_HOST_ORDEREDWORKERS_HPP
#define KV_HOST_ORDEREDWORKERS_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"
#include "core/Thread.hpp"

namespace kv {

// What one piece of work made for the kernel: a frame for a network's port
// or a datagram for a UDP socket. Its bytes lie in the item's output buffer.
struct WorkOutput {
    enum Kind : uint8_t { FRAME, DATAGRAM };
    Kind kind = FRAME;
    uint64_t nwid = 0;  // FRAME
    uint64_t sourceMac = 0;
    uint64_t destMac = 0;
    unsigned etherType = 0;
    int descriptor = -1;  // DATAGRAM
    InetAddress to;
    unsigned ttl = 0;
    size_t offset = 0;
    unsigned length = 0;
};

// One piece of work (a received datagram, or a frame a port read) and what
// processing it made. Items live in the pool's ring and are reused: their
// buffers grow to the largest piece seen, so a busy path allocates nothing
// per packet.
struct WorkItem {
    enum Kind : uint8_t { DATAGRAM, FRAME };
    Kind kind = DATAGRAM;
    uint64_t time = 0;
    const InetAddress* local = nullptr;  // DATAGRAM: outlives the pool
    InetAddress remote;                  // DATAGRAM
    uint64_t nwid = 0;                   // FRAME
    uint64_t sourceMac = 0;
    uint64_t destMac = 0;
    unsigned etherType = 0;
    unsigned vlanId = 0;

    const uint8_t* input() const { return inputBytes_.data(); }
    unsigned inputLength() const { return inputLength_; }
    void setInput(const void* data, unsigned length);

    // Outputs in the order made; released in that order after those of
    // every earlier item.
    const std::vector<WorkOutput>& outputs() const { return outputs_; }
    const uint8_t* outputBytes(const WorkOutput& o) const { return outputBytes_.data() + o.offset; }
    void addFrame(uint64_t nwid, uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data,
                  unsigned length);
    void addDatagram(int descriptor, const InetAddress& to, unsigned ttl, const void* data, unsigned length);
    // Drops input and outputs but keeps the buffers for the next piece.
    void clear();
    // Gives the buffers back (after a quiet spell).
    void releaseBuffers();
    size_t heldBytes() const;

private:
    WorkOutput& addOutput(WorkOutput::Kind kind, const void* data, unsigned length);

    std::vector<uint8_t> inputBytes_;
    unsigned inputLength_ = 0;
    std::vector<uint8_t> outputBytes_;
    size_t outputUsed_ = 0;
    std::vector<WorkOutput> outputs_;
};

// Runs work that does not need the I/O loop's order (sealing, unsealing,
// the compression attempt) on worker threads, and hands what it made to
// the kernel in the order the work was submitted. So frames and datagrams
// of every peer and every flow leave in the order they came, whichever
// worker finished first.
//
// One producer thread claims items, fills and submits them; items go to a
// worker in batches (a flush, or a batch's worth submitted). Workers
// process batches side by side; the worker that finishes the oldest batch
// in flight releases what is finished from there on, in order (release is
// never called concurrently with itself). Threads with nothing to do sleep
// on the kernel; a producer that finds every item in flight waits for
// room, which slows its reading as a busy link would.
class OrderedWorkers {
public:
    // On a worker: processes one item, adding its outputs to it.
    using Process = void (*)(void* arg, WorkItem& item);
    // Hands count finished items, oldest first, to the kernel.
    using Release = void (*)(void* arg, WorkItem* const* items, size_t count);

    // Items in flight at most, and per batch. A batch is about one loop
    // pass: what one release writes is joined into large device writes and
    // segmented sends, so smaller batches cost the kernel more per byte.
    static constexpr size_t RING = 512;
    static constexpr size_t BATCH = 64;

    // workers >= 1. name: the threads' name (at most 15 characters).
    // Item buffers are freed once nothing has been submitted for
    // releaseAfterMs. Throws std::runtime_error if a thread cannot start
    // (the ones started are stopped again).
    OrderedWorkers(unsigned workers, Process process, Release release, void* arg, const char* name,
                   unsigned releaseAfterMs = 1000);
    ~OrderedWorkers();
    OrderedWorkers(const OrderedWorkers&) = delete;
    OrderedWorkers& operator=(const OrderedWorkers&) = delete;

    // Producer: the next item to fill (cleared), waiting while all are in
    // flight; nullptr once stopped. Every claim is followed by a submit.
    WorkItem* claim();
    void submit();
    // Producer: hands what was submitted since the last flush to a worker.
    void flush();
    // True when everything submitted has been released: the producer may
    // then do a piece of work itself without overtaking any.
    bool idle();
    // Processes and releases everything submitted, then ends the threads.
    // Later claims return nullptr. Idempotent; the owner's only.
    void stop();

    // The item the calling thread is processing, else nullptr.
    static WorkItem* current();
    // The workers asked for, within the cores besides the producer's and
    // a bound of our own: past it the in-order stages (the device write,
    // the socket send) bound the path, not the sealing.
    static unsigned boundWorkers(unsigned asked, unsigned cores);

    size_t heldBytes();

    struct Worker {
        OrderedWorkers* pool;
        Thread thread;
        void threadMain() { pool->workerMain(); }
    };

private:
    struct Range {
        uint64_t first, end;
    };
    void workerMain();
    // Called with lock_ held (in l); releases what is finished at the head.
    void releaseFinished(std::unique_lock<Mutex>& l);
    // Caller holds lock_; true when a sleeping worker should be woken.
    bool flushLocked();
    WorkItem& at(uint64_t sequence) { return ring_[sequence % RING]; }

    const Process process_;
    const Release release_;
    void* const arg_;
    const unsigned releaseAfterMs_;
    char name_[16] = {};

    // Per item the producer takes no lock: it fills items the releasing
    // thread has let go (released_), and takes lock_ once per batch.
    std::atomic<uint64_t> released_{0};  // items before this are released; written under lock_
    uint64_t submitted_ = 0;  // the producer's: items before this are submitted
    uint64_t flushed_ = 0;    // the producer's: items before this are queued as batches

    Mutex lock_;  // guards everything below but workers_ and the items' contents
    std::condition_variable_any work_;  // a batch was queued, or stopping
    std::condition_variable_any room_;  // items were released, or stopping
    // An item's contents belong to the producer from claim to submit, then
    // to the worker processing it, then to the releasing thread.
    std::vector<WorkItem> ring_;
    std::vector<uint8_t> finished_;  // per ring index: processed, not released
    std::vector<Range> batches_;     // queued batches, a ring of RING
    size_t batchFirst_ = 0;
    size_t batchCount_ = 0;
    uint64_t queuedEnd_ = 0;  // items before this were queued as batches
    bool filling_ = false;    // the producer fills a batch not yet queued
    bool releasing_ = false;  // a thread is releasing (outside the lock)
    std::vector<WorkItem*> releaseList_;  // the releasing thread's only
    unsigned sleepers_ = 0;   // workers waiting for a batch
    bool producerWaits_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    bool holdsBytes_ = false;  // some item kept its buffers since the last release

    std::vector<Worker> workers_;  // the owner's only
};

}  // namespace kv

#endif
