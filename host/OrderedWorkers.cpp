/*
 * Spreads items over worker threads and releases them in the order they were submitted. Sequence
 * numbers that only grow name the items, and the remainder by RING gives the slot. The producer
 * claims a slot, fills it and submits it; a flush queues the range as a batch, a worker processes
 * it outside the lock and marks it finished, and one worker at a time releases the finished run at
 * the head. Advancing released_ hands the slots back to the producer. After a quiet spell a worker
 * frees the buffers.
 */
#include "host/OrderedWorkers.hpp"

#include <malloc.h>

#include <chrono>
#include <cstring>

#include "host/DataThread.hpp"

namespace kv {

namespace {
// One per thread, so current() needs no lock and gives null on a thread that is not inside
// process_.
thread_local WorkItem* currentItem = nullptr;
constexpr unsigned MAX_WORKERS = 4;  // see boundWorkers
}  // namespace

void WorkItem::setInput(const void* data, unsigned length) {
    // The buffer only grows, and inputLength_ holds the real size: after 1500 bytes, a piece of 60
    // leaves the vector at 1500 and the length at 60.
    if (inputBytes_.size() < length) inputBytes_.resize(length);
    if (length) std::memcpy(inputBytes_.data(), data, length);
    inputLength_ = length;
}

// Outputs are packed one after another and found by offset, because a resize may move the buffer.
// Outputs of 100 and then 40 bytes get offsets 0 and 100. The returned reference holds only until
// the next output is added.
WorkOutput& WorkItem::addOutput(WorkOutput::Kind kind, const void* data, unsigned length) {
    if (outputBytes_.size() < outputUsed_ + length) outputBytes_.resize(outputUsed_ + length);
    if (length) std::memcpy(outputBytes_.data() + outputUsed_, data, length);
    outputs_.emplace_back();
    WorkOutput& o = outputs_.back();
    o.kind = kind;
    o.offset = outputUsed_;
    o.length = length;
    outputUsed_ += length;
    return o;
}

void WorkItem::addFrame(uint64_t nwid, uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data,
                        unsigned length) {
    WorkOutput& o = addOutput(WorkOutput::FRAME, data, length);
    o.nwid = nwid;
    o.sourceMac = sourceMac;
    o.destMac = destMac;
    o.etherType = etherType;
}

void WorkItem::addDatagram(int descriptor, const InetAddress& to, unsigned ttl, const void* data, unsigned length) {
    WorkOutput& o = addOutput(WorkOutput::DATAGRAM, data, length);
    o.descriptor = descriptor;
    o.to = to;
    o.ttl = ttl;
}

void WorkItem::clear() {
    inputLength_ = 0;
    outputUsed_ = 0;
    outputs_.clear();
}

void WorkItem::releaseBuffers() {
    clear();
    // Swapping with an empty temporary really frees the memory, whereas clear() on a vector keeps
    // its capacity.
    std::vector<uint8_t>().swap(inputBytes_);
    std::vector<uint8_t>().swap(outputBytes_);
    std::vector<WorkOutput>().swap(outputs_);
}

size_t WorkItem::heldBytes() const {
    return inputBytes_.capacity() + outputBytes_.capacity() + outputs_.capacity() * sizeof(WorkOutput);
}

WorkItem* OrderedWorkers::current() { return currentItem; }

unsigned OrderedWorkers::boundWorkers(unsigned asked, unsigned cores) {
    // One core is left for the producer: 4 cores allow 3 workers and 16 allow 4. With one core, or
    // a count of 0, the result is 0, which the constructor does not accept as a worker count.
    unsigned n = cores > 1 ? cores - 1 : 0;
    if (n > MAX_WORKERS) n = MAX_WORKERS;
    return asked < n ? asked : n;
}

OrderedWorkers::OrderedWorkers(unsigned workers, Process process, Release release, void* arg, const char* name,
                               unsigned releaseAfterMs)
    : process_(process), release_(release), arg_(arg), releaseAfterMs_(releaseAfterMs), ring_(RING),
      finished_(RING, 0), batches_(RING), releaseList_(RING) {
    // name_ starts zeroed and the last byte is never written, so a longer name is cut to 15
    // characters and stays terminated.
    std::strncpy(name_, name, sizeof(name_) - 1);
    workers_.reserve(workers);  // the threads hold pointers into it
    try {
        for (unsigned i = 0; i < workers; ++i) {
            workers_.push_back(Worker{this, Thread()});
            workers_.back().thread = Thread::start(&workers_.back());
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the threads already started
        // must be ended here.
        stop();
        throw;
    }
}

OrderedWorkers::~OrderedWorkers() { stop(); }

void OrderedWorkers::stop() {
    {
        Mutex::Lock l(lock_);
        if (stopped_) return;
        (void)flushLocked();
        stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    // Joined without the lock, since the workers need it to take and finish the remaining batches.
    for (Worker& w : workers_) Thread::join(w.thread);
    Mutex::Lock l(lock_);
    stopped_ = true;
}

WorkItem* OrderedWorkers::claim() {
    // The lock is needed only when the ring looks full or a new batch begins. With 512 submitted
    // and none released, sequence 512 would land on slot 0, still in use. The acquire pairs with
    // the release store in releaseFinished, so the releasing thread is done with a slot before it
    // is refilled.
    if (submitted_ - released_.load(std::memory_order_acquire) >= RING || submitted_ == flushed_) {
        std::unique_lock<Mutex> l(lock_);
        if (submitted_ - released_.load(std::memory_order_relaxed) >= RING) {
            // What waits unqueued must reach a worker, or no room ever comes.
            if (flushLocked()) work_.notify_one();
            producerWaits_ = true;
            room_.wait(l, [this] { return submitted_ - released_.load(std::memory_order_relaxed) < RING || stopping_; });
            producerWaits_ = false;
        }
        if (stopping_) return nullptr;
        // A new batch: no worker gives buffers back while it is filled.
        filling_ = true;
        // Set under the lock before any buffer is touched, so a worker in its timed wait cannot
        // free buffers that are being filled.
        holdsBytes_ = true;
    }
    WorkItem& item = at(submitted_);
    item.clear();
    return &item;
}

void OrderedWorkers::submit() {
    ++submitted_;
    // The 64th unflushed item sends the batch off by itself; a shorter one waits for flush(), a
    // full ring or stop().
    if (submitted_ - flushed_ >= BATCH) flush();
}

void OrderedWorkers::flush() {
    if (flushed_ == submitted_) return;
    bool wake;
    {
        Mutex::Lock l(lock_);
        wake = flushLocked();
    }
    // Notified after unlocking, so the woken worker does not run straight into a held lock.
    if (wake) work_.notify_one();
}

bool OrderedWorkers::flushLocked() {
    filling_ = false;
    if (flushed_ == submitted_) return false;
    // Ranges are disjoint and non-empty, and at most RING items are in
    // flight, so the ring of batches never overflows.
    batches_[(batchFirst_ + batchCount_) % RING] = Range{flushed_, submitted_};
    ++batchCount_;
    flushed_ = submitted_;
    // The workers' view of flushed_, which belongs to the producer; they read this one under the
    // lock.
    queuedEnd_ = submitted_;
    return sleepers_ != 0;
}

bool OrderedWorkers::idle() { return released_.load(std::memory_order_acquire) == submitted_; }

size_t OrderedWorkers::heldBytes() {
    Mutex::Lock l(lock_);
    size_t held = 0;
    for (const WorkItem& item : ring_) held += item.heldBytes();
    return held;
}

void OrderedWorkers::releaseFinished(std::unique_lock<Mutex>& l) {
    if (releasing_) return;  // that thread finds these too before it stops
    releasing_ = true;
    for (;;) {
        const uint64_t first = released_.load(std::memory_order_relaxed);
        size_t n = 0;
        // Stops at the first unfinished item. If items 64 to 127 finish before 0 to 63, nothing is
        // released yet; once 0 to 63 are done, all 128 go out together.
        for (uint64_t s = first; s != queuedEnd_ && finished_[s % RING] && n < RING; ++s) releaseList_[n++] = &at(s);
        if (n == 0) break;
        // The release call runs unlocked, so other workers can go on taking and finishing batches.
        // Whatever they finish meanwhile is picked up by the next turn of the loop.
        l.unlock();
        release_(arg_, releaseList_.data(), n);
        l.lock();
        // Flags are cleared before released_ moves on; otherwise a reused slot would look finished
        // before its new item was processed.
        for (size_t i = 0; i < n; ++i) finished_[(first + i) % RING] = 0;
        released_.store(first + n, std::memory_order_release);
        if (producerWaits_) room_.notify_all();
    }
    releasing_ = false;
}

void OrderedWorkers::workerMain() {
    enterDataThread(name_);
    std::unique_lock<Mutex> l(lock_);
    for (;;) {
        while (batchCount_ == 0 && !stopping_) {
            ++sleepers_;
            // With no buffers held there is nothing to give back, so the wait needs no timeout and
            // an idle pool does not wake up.
            if (!holdsBytes_) {
                work_.wait(l);
                --sleepers_;
                continue;
            }
            // After a busy spell one worker wakes once more, when the quiet
            // has lasted, to give the items' buffers back. Another worker
            // may have been busy all that time: only a wait through which
            // nothing at all was queued ends the spell.
            const uint64_t seen = queuedEnd_;
            const bool quiet = work_.wait_for(l, std::chrono::milliseconds(releaseAfterMs_)) == std::cv_status::timeout;
            --sleepers_;
            if (quiet && batchCount_ == 0 && holdsBytes_ && queuedEnd_ == seen &&
                released_.load(std::memory_order_relaxed) == queuedEnd_ && !filling_ && !stopping_) {
                // Everything queued is released and no batch is being filled, so no thread uses an
                // item. The producer cannot begin a batch meanwhile, as that takes the lock held
                // here.
                for (WorkItem& item : ring_) item.releaseBuffers();
                holdsBytes_ = false;
                // Trimming the heap can take a while and touches no pool state, so it runs without
                // the lock.
                l.unlock();
                (void)malloc_trim(0);
                l.lock();
            }
        }
        // The wait loop also ends on stopping_, but queued batches are still taken first; a worker
        // leaves only when none remain.
        if (batchCount_ == 0) break;  // stopping, every batch taken
        const Range r = batches_[batchFirst_];
        batchFirst_ = (batchFirst_ + 1) % RING;
        --batchCount_;
        // More batches wait: another sleeping worker takes the next.
        if (batchCount_ && sleepers_) work_.notify_one();
        l.unlock();
        for (uint64_t s = r.first; s != r.end; ++s) {
            WorkItem& item = at(s);
            currentItem = &item;
            process_(arg_, item);
            currentItem = nullptr;
        }
        l.lock();
        // The whole batch is marked under one lock hold, so its items become releasable together.
        for (uint64_t s = r.first; s != r.end; ++s) finished_[s % RING] = 1;
        releaseFinished(l);
    }
}

}  // namespace kv
