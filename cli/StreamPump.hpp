#ifndef KV_CLI_STREAMPUMP_HPP
#define KV_CLI_STREAMPUMP_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "cli/EventLoop.hpp"

namespace kv {

// One end of a relayed stream. A stream socket made through the client
// library (a network end) cannot be half-closed: the port ends its TCP
// connection both ways when this side shuts down, so once it is shut the
// pump only waits for the port to close its end, for a bounded time.
struct StreamEnd {
    int fd = -1;
    // Closed after fd, once the stream has ended: the RPC connection a
    // network socket needs until the port has read it to the end.
    int heldFd = -1;
    bool network = false;
};

// Moves bytes both ways between pairs of stream sockets on one EventLoop:
// what one end sends goes to the other, end of stream is passed on as a
// shutdown of writing, and a stream ends once both directions have ended or
// either end fails. Each direction holds at most `bufferBytes` that the
// receiving end has not taken yet; while it is full its sender is not read,
// so a slow reader slows its writer instead of growing memory.
// Loop thread only.
class StreamPump {
public:
    StreamPump(EventLoop& loop, size_t bufferBytes);
    ~StreamPump();  // closes every stream still open, without onEnd
    StreamPump(const StreamPump&) = delete;
    StreamPump& operator=(const StreamPump&) = delete;

    // Relays between a and b; takes both ends (their descriptors are made
    // non-blocking and closed when the stream ends, also if this throws).
    // `toB`: bytes already read from a that go to b first. `onEnd` is called
    // once the stream has ended and its descriptors are closed.
    void relay(StreamEnd a, StreamEnd b, const std::string& toB, std::function<void()> onEnd);

    // Ends streams whose network end was shut but not closed by the port in
    // time. Called from the loop's tick.
    void expire(long long nowMs);

    size_t streams() const { return streams_.size(); }
    uint64_t bytesMoved() const { return bytesMoved_; }

    // How long the port has to close a network end after it was shut.
    static constexpr long long PUMP_NETWORK_CLOSE_MS = 10000;

private:
    struct Direction;
    struct Stream;
    void onEvent(uint64_t id, int side, uint32_t events);
    // False when the stream failed.
    bool move(Stream& s);
    void aim(Stream& s);
    void finish(uint64_t id);

    EventLoop& loop_;
    size_t bufferBytes_;
    uint64_t nextId_ = 1;
    uint64_t bytesMoved_ = 0;
    std::unordered_map<uint64_t, std::unique_ptr<Stream>> streams_;
};

// Closes fd keeping errno; nothing for a negative fd.
void closeQuietly(int fd) noexcept;
// Sets O_NONBLOCK; false with errno on failure.
bool makeNonBlocking(int fd) noexcept;
// Monotonic milliseconds, for the deadlines of the stream front ends.
long long steadyMs() noexcept;

}  // namespace kv

#endif
