#include "cli/StreamPump.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace kv {

void closeQuietly(int fd) noexcept {
    if (fd < 0) return;
    const int saved = errno;
    close(fd);
    errno = saved;
}

bool makeNonBlocking(int fd) noexcept {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

long long steadyMs() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Bytes read from one end, not yet written to the other.
struct StreamPump::Direction {
    std::unique_ptr<char[]> bytes;
    size_t head = 0, tail = 0;
    bool ended = false;  // its source reached end of stream
    bool shut = false;   // and that was passed on to its destination

    size_t pending() const { return tail - head; }
};

struct StreamPump::Stream {
    StreamEnd end[2];
    Direction dir[2];  // dir[i] carries end[i]'s bytes to end[1 - i]
    bool readable[2] = {false, false};
    long long closeBy = 0;  // set when a network end was shut
    std::function<void()> onEnd;
};

StreamPump::StreamPump(EventLoop& loop, size_t bufferBytes) : loop_(loop), bufferBytes_(bufferBytes) {}

StreamPump::~StreamPump() {
    for (auto& entry : streams_) {
        for (StreamEnd& e : entry.second->end) {
            loop_.forget(e.fd);
            closeQuietly(e.fd);
            closeQuietly(e.heldFd);
        }
    }
}

void StreamPump::relay(StreamEnd a, StreamEnd b, const std::string& toB, std::function<void()> onEnd) {
    const uint64_t id = nextId_++;
    std::unique_ptr<Stream> owned(new Stream);
    Stream& s = *owned;
    s.end[0] = a;
    s.end[1] = b;
    s.onEnd = std::move(onEnd);
    streams_[id] = std::move(owned);
    try {
        for (int side = 0; side < 2; ++side) {
            if (!makeNonBlocking(s.end[side].fd)) throw std::runtime_error("fcntl: " + std::string(std::strerror(errno)));
            s.dir[side].bytes.reset(new char[bufferBytes_ > toB.size() ? bufferBytes_ : toB.size()]);
        }
        std::memcpy(s.dir[0].bytes.get(), toB.data(), toB.size());
        s.dir[0].tail = toB.size();
        for (int side = 0; side < 2; ++side) {
            loop_.watch(s.end[side].fd, 0, [this, id, side](uint32_t events) { onEvent(id, side, events); });
        }
    } catch (...) {
        streams_[id]->onEnd = nullptr;
        finish(id);
        throw;
    }
    // Both ends are taken as readable and writable: the first pass finds out.
    s.readable[0] = s.readable[1] = true;
    if (!move(s)) {
        finish(id);
        return;
    }
    aim(s);
}

void StreamPump::onEvent(uint64_t id, int side, uint32_t events) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& s = *it->second;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) s.readable[side] = true;
    if (!move(s) || (s.dir[0].shut && s.dir[1].shut)) {
        finish(id);
        return;
    }
    aim(s);
}

bool StreamPump::move(Stream& s) {
    // A few rounds, so bytes read are written at once; the loop comes back
    // for the rest.
    for (int round = 0; round < 4; ++round) {
        bool progress = false;
        for (int d = 0; d < 2; ++d) {
            Direction& dir = s.dir[d];
            const int from = s.end[d].fd, to = s.end[1 - d].fd;
            if (!dir.ended && s.readable[d] && dir.tail < bufferBytes_) {
                const ssize_t n = recv(from, dir.bytes.get() + dir.tail, bufferBytes_ - dir.tail, MSG_DONTWAIT);
                if (n > 0) {
                    dir.tail += size_t(n);
                    progress = true;
                } else if (n == 0) {
                    dir.ended = true;
                    progress = true;
                } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    s.readable[d] = false;
                } else if (errno != EINTR) {
                    return false;
                }
            }
            if (dir.pending() > 0) {
                const ssize_t n = send(to, dir.bytes.get() + dir.head, dir.pending(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    dir.head += size_t(n);
                    bytesMoved_ += uint64_t(n);
                    progress = true;
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return false;
                }
                if (dir.head == dir.tail) dir.head = dir.tail = 0;
            }
            if (dir.ended && dir.pending() == 0 && !dir.shut) {
                shutdown(to, SHUT_WR);
                dir.shut = true;
                if (s.end[1 - d].network && s.closeBy == 0) s.closeBy = steadyMs() + PUMP_NETWORK_CLOSE_MS;
            }
        }
        if (!progress) break;
    }
    return true;
}

void StreamPump::aim(Stream& s) {
    for (int side = 0; side < 2; ++side) {
        const Direction& out = s.dir[side];   // read from this end
        const Direction& in = s.dir[1 - side];  // written to this end
        uint32_t events = 0;
        if (!out.ended && out.tail < bufferBytes_) events |= EPOLLIN;
        if (in.pending() > 0) events |= EPOLLOUT;
        loop_.aim(s.end[side].fd, events);
    }
}

void StreamPump::finish(uint64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    std::unique_ptr<Stream> s = std::move(it->second);
    streams_.erase(it);
    for (StreamEnd& e : s->end) {
        loop_.forget(e.fd);
        closeQuietly(e.fd);
        closeQuietly(e.heldFd);
    }
    if (s->onEnd) s->onEnd();
}

void StreamPump::expire(long long nowMs) {
    std::vector<uint64_t> late;
    for (auto& entry : streams_) {
        if (entry.second->closeBy != 0 && nowMs >= entry.second->closeBy) late.push_back(entry.first);
    }
    for (uint64_t id : late) finish(id);
}

}  // namespace kv
