#ifndef KV_CONTROLLER_CONTROLLERWRITER_HPP
#define KV_CONTROLLER_CONTROLLERWRITER_HPP

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "controller/ControllerStore.hpp"

namespace kv {

// Our own tuning, not protocol values.
// A statement waits this long for another connection's lock (a sqlite3
// shell, a backup) before the batch fails: short, so a held lock turns a
// change into a quick refusal instead of a stalled caller.
constexpr int CONTROLLER_WRITER_BUSY_MS = 100;
// After a failed batch the notes are tried again this often; the first
// success ends the failing state.
constexpr uint64_t CONTROLLER_WRITER_RETRY_MS = 500;
// A change waits at most this long for its commit (a slow disk).
constexpr uint64_t CONTROLLER_COMMIT_WAIT_MS = 5000;
// Stopping, the last try to write what is pending ends by then, whatever
// the database does.
constexpr uint64_t CONTROLLER_WRITER_STOP_MS = 2000;

// The controller's one database connection, on a thread of its own. Two
// kinds of writes reach it:
// - changes (the user's): each waits for its commit; a change is tried
//   once, and while the database is failing it is refused at once;
// - notes (what requests teach: last seen, new askers, addresses handed
//   out): never waited for, one per key with the latest winning, kept and
//   tried again until the database takes them, so nothing is lost while
//   it is locked or full.
// Everything pending goes in one transaction, notes first.
//
// Failures are counted, logged once at warning when they start (and when
// they end) and kept as the last reason; nothing is swallowed.
class ControllerWriter {
public:
    using Write = std::function<void(ControllerStore&)>;

    struct Health {
        uint64_t failures = 0;   // batches the database refused so far
        bool failing = false;    // the last batch failed
        std::string lastError;   // why the last failure happened ("" never)
        size_t pendingNotes = 0;
    };

    explicit ControllerWriter(std::unique_ptr<ControllerStore> store);
    // Writes what is pending (one last try, within CONTROLLER_WRITER_STOP_MS)
    // and stops the thread; what the database did not take is logged at
    // warning with the reason.
    ~ControllerWriter();
    ControllerWriter(const ControllerWriter&) = delete;
    ControllerWriter& operator=(const ControllerWriter&) = delete;

    // Runs write in a transaction on the writer's thread; after the commit,
    // and before this returns, onCommit runs there. Returns "" once
    // committed, else the reason it was not (the database's message, or
    // that it did not answer within waitMs; a change still running then may
    // yet commit, and onCommit keeps memory in step with the file).
    std::string change(Write write, std::function<void()> onCommit, uint64_t waitMs = CONTROLLER_COMMIT_WAIT_MS);
    // Queues a note under key; a later note with the same key replaces it.
    void note(const std::pair<uint64_t, uint64_t>& key, Write write);
    Health health() const;
    // Runs on the writer's thread before each batch, outside the lock; a
    // test holds a commit with it, as a slow disk would. Null: none. Once
    // this returns the hook it replaced has ended and never runs again.
    void setBeforeCommit(std::function<void()> hook);

private:
    struct Change {
        Write write;
        std::function<void()> onCommit;
        bool started = false, done = false, abandoned = false;
        std::string error;
    };

    void run();
    // One batch; false when the database refused it.
    bool writeBatch(std::map<std::pair<uint64_t, uint64_t>, Write>& notes,
                    std::deque<std::shared_ptr<Change>>& changes, std::string& error);
    void noteOutcome(bool ok, const std::string& error);
    // Stopping with writes the database did not take: says so.
    void reportUnwritten(size_t notes, size_t changes) const;

    std::unique_ptr<ControllerStore> store_;  // writer thread only
    mutable std::mutex lock_;                 // guards everything below
    std::condition_variable wake_;            // work queued, or stopping
    std::condition_variable finished_;        // a change is done
    std::map<std::pair<uint64_t, uint64_t>, Write> notes_;
    std::deque<std::shared_ptr<Change>> changes_;
    Health health_;
    // Held while the hook runs, so replacing it waits for it to end.
    std::mutex hookLock_;  // guards beforeCommit_
    std::function<void()> beforeCommit_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kv

#endif
