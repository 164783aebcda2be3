/*
 * Carries datagrams both ways between one front socket and the per-source sockets in flows_.
 * onFront() reads a datagram, finds or creates the flow keyed by its sender and sends through that
 * flow's back socket; onBack() reads an answer there and sends it from the front socket to the
 * flow's key. Both directions share buffer_, which works because each datagram is sent before the
 * next receive and everything runs on the loop's thread. The owner has to call tick() regularly,
 * since idle flows end and refusals at the limit are logged only there.
 */
#include "cli/DatagramForward.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "cli/LogNote.hpp"
#include "cli/StreamPump.hpp"

namespace kv {

namespace {

constexpr long long DATAGRAM_LIMIT_NOTE_MS = 5000;

}  // namespace

DatagramForward::DatagramForward(EventLoop& loop, std::unique_ptr<UdpSocket> front, OpenBack openBack,
                                 const std::string& destination, const DatagramLimits& limits, FILE* log,
                                 std::function<void()> onFrontLost)
    : loop_(loop), front_(std::move(front)), openBack_(std::move(openBack)), destination_(destination),
      limits_(limits), log_(log), onFrontLost_(std::move(onFrontLost)), buffer_(new uint8_t[DATAGRAM_MAX_BYTES]) {
    loop_.watch(front_->fd(), EPOLLIN, [this](uint32_t events) { onFront(events); });
}

// The handlers capture this, so each descriptor is forgotten before the members holding the
// sockets are destroyed.
DatagramForward::~DatagramForward() {
    loop_.forget(front_->fd());
    for (auto& entry : flows_) loop_.forget(entry.second.back->fd());
}

void DatagramForward::note(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    writeNote(log_, "forward: ", format, args);
    va_end(args);
}

void DatagramForward::onFront(uint32_t events) {
    if (events & EPOLLHUP) {
        // epoll reports a hang-up whether asked for or not, and level-triggered, so a front left
        // watched would wake the loop on every pass. Flows already open stay until they end by
        // themselves.
        loop_.forget(front_->fd());
        if (onFrontLost_) onFrontLost_();
        return;
    }
    // The bound lets other descriptors have their turn. With a batch of 64 and 100 datagrams
    // waiting, 64 are taken now and the next wake-up takes the other 36.
    for (int i = 0; i < limits_.batch; ++i) {
        SocketAddress source;
        const ssize_t n = front_->receive(buffer_.get(), DATAGRAM_MAX_BYTES, source);
        if (n < 0) return;  // EAGAIN, or an error about an earlier send: nothing waits
        auto it = flows_.find(source);
        if (it == flows_.end()) {
            // Only a new source is held to the limit; known ones are still served. The datagram
            // has already been read, so continue drops it.
            if (flows_.size() >= limits_.maxFlows) {
                ++refusedAtLimit_;
                continue;
            }
            int error = 0;
            std::unique_ptr<UdpSocket> back = openBack_(error);
            if (!back) {
                ++unopened_;
                if (!openFailing_) {
                    note("%s: cannot open a socket to %s: %s (said once until one opens)", source.text().c_str(),
                         destination_.c_str(), std::strerror(error));
                }
                openFailing_ = true;
                continue;
            }
            openFailing_ = false;
            // Read before the move below, which leaves back empty.
            const int fd = back->fd();
            it = flows_.emplace(source, Flow{std::move(back), 0}).first;
            // source is captured by value because the local one ends with this iteration.
            loop_.watch(fd, EPOLLIN, [this, source](uint32_t events) { onBack(source, events); });
        }
        it->second.lastActive = steadyMs();
        if (it->second.back->send(buffer_.get(), size_t(n), nullptr) >= 0) {
            ++moved_;
        } else if (errno == ECONNREFUSED) {
            ++unanswered_;  // an earlier datagram found nobody; this one is dropped
        }
    }
}

void DatagramForward::onBack(const SocketAddress& source, uint32_t events) {
    auto it = flows_.find(source);
    if (it == flows_.end()) return;
    if (events & EPOLLHUP) {
        note("%s: the flow to %s was closed at the far side", source.text().c_str(), destination_.c_str());
        // source lives in the copy of the handler that run() holds, so it stays valid while
        // endFlow() erases the loop's entry.
        endFlow(source);
        return;
    }
    Flow& flow = it->second;
    for (int i = 0; i < limits_.batch; ++i) {
        SocketAddress from;
        const ssize_t n = flow.back->receive(buffer_.get(), DATAGRAM_MAX_BYTES, from);
        if (n < 0) {
            if (errno == ECONNREFUSED) {
                ++unanswered_;
                if (!refusing_) {
                    note("%s does not answer (%s): datagrams to it are dropped", destination_.c_str(),
                         std::strerror(errno));
                    refusing_ = true;
                }
                continue;  // the error is taken; datagrams may still wait
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                note("%s: the flow to %s failed: %s", source.text().c_str(), destination_.c_str(),
                     std::strerror(errno));
                endFlow(source);
            }
            return;
        }
        // refusing_ is shared by all flows: an answer on one of them ends the refusal notice for
        // the destination.
        if (refusing_) {
            note("%s answers again", destination_.c_str());
            refusing_ = false;
        }
        flow.lastActive = steadyMs();
        if (front_->send(buffer_.get(), size_t(n), &it->first) >= 0) ++moved_;
    }
}

void DatagramForward::endFlow(const SocketAddress& source) {
    auto it = flows_.find(source);
    if (it == flows_.end()) return;
    loop_.forget(it->second.back->fd());
    flows_.erase(it);
}

void DatagramForward::tick(long long nowMs) {
    // Collected first, because endFlow() erases from flows_ and would invalidate the iterator of
    // the loop.
    std::vector<SocketAddress> idle;
    for (auto& entry : flows_) {
        // nowMs has to come from the same clock as steadyMs(). With idleMs 60000, a flow last
        // active at 10000 ends at 70000 but not at 69999.
        if (nowMs - entry.second.lastActive >= limits_.idleMs) idle.push_back(entry.first);
    }
    for (const SocketAddress& source : idle) endFlow(source);
    // Notes are spaced out, yet no refusal is lost from the count: with 12 refused and 5 already
    // reported, the next note says 7.
    if (refusedAtLimit_ != refusedReported_ && nowMs - lastLimitNote_ >= DATAGRAM_LIMIT_NOTE_MS) {
        note("%llu datagram(s) from new sources to %s dropped: already %zu flows (the limit)",
             static_cast<unsigned long long>(refusedAtLimit_ - refusedReported_), destination_.c_str(),
             limits_.maxFlows);
        refusedReported_ = refusedAtLimit_;
        lastLimitNote_ = nowMs;
    }
}

}  // namespace kv
