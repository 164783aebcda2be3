#include "controller/ControllerWriter.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

namespace kv {

ControllerWriter::ControllerWriter(std::unique_ptr<ControllerStore> store) : store_(std::move(store)) {
    store_->database().setBusyTimeout(CONTROLLER_WRITER_BUSY_MS);
    thread_ = std::thread([this] { run(); });
}

ControllerWriter::~ControllerWriter() {
    {
        std::lock_guard<std::mutex> l(lock_);
        stopping_ = true;
    }
    // The store is the writer thread's, but cutting its waits is safe from
    // any thread: a batch stuck on a server that does not answer ends too.
    store_->database().giveUpBy(steadyNowMs() + CONTROLLER_WRITER_STOP_MS);
    wake_.notify_all();
    thread_.join();
}

std::string ControllerWriter::change(Write write, std::function<void()> onCommit, uint64_t waitMs) {
    auto c = std::make_shared<Change>();
    c->write = std::move(write);
    c->onCommit = std::move(onCommit);
    std::unique_lock<std::mutex> l(lock_);
    // While the database refuses, a change would only wait to fail.
    if (health_.failing) return health_.lastError;
    changes_.push_back(c);
    wake_.notify_all();
    const bool done = finished_.wait_for(l, std::chrono::milliseconds(waitMs), [&] { return c->done; });
    if (done) return c->error;
    if (!c->started) {
        c->abandoned = true;
        return "the database did not answer within " + std::to_string(waitMs) + " ms; nothing was changed";
    }
    return "the database did not confirm the change within " + std::to_string(waitMs) +
           " ms; it may still apply, look before repeating it";
}

void ControllerWriter::note(const std::pair<uint64_t, uint64_t>& key, Write write) {
    {
        std::lock_guard<std::mutex> l(lock_);
        notes_[key] = std::move(write);
        health_.pendingNotes = notes_.size();
    }
    wake_.notify_all();
}

ControllerWriter::Health ControllerWriter::health() const {
    std::lock_guard<std::mutex> l(lock_);
    return health_;
}

void ControllerWriter::setBeforeCommit(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(hookLock_);
    beforeCommit_ = std::move(hook);
}

void ControllerWriter::run() {
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
        if (health_.failing && !stopping_) {
            // Only notes are left after a failure; try them again later.
            wake_.wait_for(l, std::chrono::milliseconds(CONTROLLER_WRITER_RETRY_MS),
                           [&] { return stopping_ || !changes_.empty(); });
        } else {
            wake_.wait(l, [&] { return stopping_ || !changes_.empty() || !notes_.empty(); });
        }
        // A failing database is probed even with nothing to write, so the
        // refusals end as soon as it takes writes again.
        if (notes_.empty() && changes_.empty() && (!health_.failing || stopping_)) {
            if (stopping_) return;
            continue;
        }
        std::map<std::pair<uint64_t, uint64_t>, Write> notes;
        notes.swap(notes_);
        std::deque<std::shared_ptr<Change>> changes;
        for (const auto& c : changes_)
            if (!c->abandoned) {
                c->started = true;
                changes.push_back(c);
            }
        changes_.clear();
        l.unlock();
        {
            std::lock_guard<std::mutex> h(hookLock_);
            if (beforeCommit_) beforeCommit_();
        }
        std::string error;
        const bool ok = writeBatch(notes, changes, error);
        l.lock();
        if (!ok) {
            // Notes queued meanwhile are newer: they win over the failed ones.
            for (auto& n : notes) notes_.emplace(n.first, std::move(n.second));
        }
        health_.pendingNotes = notes_.size();
        noteOutcome(ok, error);
        for (const auto& c : changes) {
            c->done = true;
            if (!ok) c->error = error;
        }
        finished_.notify_all();
        if (stopping_ && (!ok || (notes_.empty() && changes_.empty()))) {
            if (!ok) reportUnwritten(notes_.size(), changes.size() + changes_.size());
            for (const auto& c : changes_) {
                c->done = true;
                c->error = "the controller is stopping";
            }
            finished_.notify_all();
            return;
        }
    }
}

bool ControllerWriter::writeBatch(std::map<std::pair<uint64_t, uint64_t>, Write>& notes,
                                  std::deque<std::shared_ptr<Change>>& changes, std::string& error) {
    try {
        SqlDatabase::Transaction t(store_->database());
        for (auto& n : notes) n.second(*store_);
        for (const auto& c : changes) c->write(*store_);
        t.commit();
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // Memory follows the file only once the file has it.
    for (const auto& c : changes)
        if (c->onCommit) c->onCommit();
    return true;
}

void ControllerWriter::reportUnwritten(size_t notes, size_t changes) const {
    // Notes are what requests teach, and members teach them again when they
    // next ask. A change was answered already, as refused or not confirmed.
    std::fprintf(stderr,
                 "WARNING: controller stopping with %zu pending writes and %zu changes the database did not take "
                 "(%s); members' next requests teach them again (an address handed out may then differ)\n",
                 notes, changes, health_.lastError.c_str());
    std::fflush(stderr);
}

void ControllerWriter::noteOutcome(bool ok, const std::string& error) {
    if (!ok) {
        ++health_.failures;
        if (!health_.failing) {
            std::fprintf(stderr, "WARNING: controller database refuses writes (%s); retrying every %llu ms\n",
                         error.c_str(), static_cast<unsigned long long>(CONTROLLER_WRITER_RETRY_MS));
            std::fflush(stderr);
        }
        health_.failing = true;
        health_.lastError = error;
    } else if (health_.failing) {
        health_.failing = false;
        std::fprintf(stderr, "WARNING: controller database writes again (after: %s)\n", health_.lastError.c_str());
        std::fflush(stderr);
    }
}

}  // namespace kv
