#include <algorithm>

#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Path.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"

// Send side of the router: path choice, fragmentation, the send queue,
// identity queries, NAT traversal contacts and the timers.

namespace kv {

void PacketRouter::sendPacket(Packet& packet, bool encrypt, uint64_t nwid) {
    const Address destination = packet.destination();
    if (destination == ctx_.identity.address()) return;
    if (transmit(packet, encrypt, nwid)) return;
    Mutex::Lock l(sendQueueLock_);
    // At the bound the oldest record goes: it is the nearest to expiry.
    if (sendQueue_.size() >= ROUTER_MAX_SEND_QUEUE) {
        sendQueue_.pop_front();
        ctx_.counters.noteDrop(DROP_NO_PATH);
    }
    sendQueue_.push_back(SendRecord{destination, ctx_.engine->now(), nwid, packet, encrypt});
    noteQueuedWork(ctx_.engine->now() + ROUTER_RETRY_INTERVAL_MS);
}

void PacketRouter::noteQueuedWork(uint64_t due) noexcept {
    uint64_t seen = queuedWorkDue_.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the stored time is no later than due:
    // with 900 stored, 500 replaces it and 1200 leaves it alone.
    while (due < seen && !queuedWorkDue_.compare_exchange_weak(seen, due, std::memory_order_relaxed)) {
    }
}

// Falls back to the best root when there is no config or no relay qualifies. May return null,
// which transmit reports as not sent.
RefPtr<Peer> PacketRouter::chooseRelay(const NetworkConfig* config, Address destination, uint64_t now) {
    RefPtr<Peer> best;
    if (config) {
        uint64_t bestScore = ~uint64_t(0);
        for (const NetworkRelay& relay : config->relays()) {
            if (relay.first == destination) continue;
            const RefPtr<Peer> rp = ctx_.peerDirectory->getPeer(relay.first.toInt());
            if (!rp) continue;
            const uint64_t age = now - rp->lastReceiveTime();
            if (age >= PATH_ALIVE_WINDOW) continue;
            const uint64_t latency = rp->latency() ? rp->latency() : 65535;
            // Silence raises a relay's cost step by step. Latency 40 heard within the first age
            // unit scores 40, while latency 30 in the second unit scores 60, so the first wins. An
            // unmeasured latency of 0 counts as 65535 instead of as the best.
            const uint64_t score = latency * (age / ROUTER_RELAY_AGE_UNIT_MS + 1);
            if (score < bestScore) {
                bestScore = score;
                best = rp;
            }
        }
    }
    if (!best) best = ctx_.peerDirectory->selectBestRoot(nullptr, 0, false);
    return best;
}

bool PacketRouter::transmit(const Packet& packet, bool encrypt, uint64_t nwid) {
    const Address destination = packet.destination();
    const RefPtr<Peer> peer = ctx_.peerDirectory->getPeer(destination.toInt());
    if (!peer) {
        queryIdentity(destination);
        return false;
    }
    const uint64_t now = ctx_.engine->now();

    RefPtr<Network> network;
    RefPtr<NetworkConfig> config;
    if (nwid) {
        network = ctx_.engine->network(nwid);
        if (!network) return false;
        config = network->configOrNull();
        if (!config) return false;
    }

    Packet sealed(packet);
    sealed.markFragmentedIfLong();
    sealed.seal(peer->key(), encrypt);
    bool hadPath = false;
    auto sendOn = [&](Peer& via) {
        return via.sendOnCopyOfBestPath(now, [&](Path& p) {
            hadPath = true;
            return sealed.sendInPieces([&](const uint8_t* d, unsigned n) { return p.sendDatagram(ctx_, d, n, now); });
        });
    };
    // A direct path that refused the send is the answer: no relay then.
    const bool sentDirect = sendOn(*peer);
    if (hadPath) {
        if (sentDirect) peer->traffic.noteOut(sealed.size());
        return sentDirect;
    }

    const RefPtr<Peer> via = chooseRelay(config.get(), destination, now);
    if (!via) return false;
    if (network) {
        Path relayPath;
        {
            Mutex::Lock l(via->pathLock());
            Path* p = via->bestPath(now);
            if (!p) return false;
            relayPath = *p;
        }
        if (network->admits(peer)) peer->announceDirectPaths(ctx_, relayPath, now, false);
    }
    const bool sent = sendOn(*via);
    if (sent) peer->traffic.noteOut(sealed.size());
    return sent;
}

void PacketRouter::queryIdentity(Address address) {
    {
        Mutex::Lock l(queriesLock_);
        if (Query* q = queries_.get(address.toInt())) {
            q->retries = 0;
            return;
        }
        // At the bound new queries are refused; their packets expire from
        // the queues, and the address is asked again when next needed.
        if (queries_.size() >= ROUTER_MAX_PENDING_QUERIES) return;
        queries_[address.toInt()].lastSend = ctx_.engine->now();
    }
    noteQueuedWork(ctx_.engine->now() + ROUTER_RETRY_INTERVAL_MS);
    if (sendWhois(address, nullptr, 0)) return;
    Mutex::Lock l(queriesLock_);
    if (Query* q = queries_.get(address.toInt())) q->unasked = true;
}

void PacketRouter::askUnaskedQueries() {
    std::vector<uint64_t> waiting;
    {
        Mutex::Lock l(queriesLock_);
        HashTable<uint64_t, Query>::Iterator it(queries_);
        uint64_t* address;
        Query* q;
        while (it.next(address, q))
            if (q->unasked) waiting.push_back(*address);
    }
    // Sent without the lock, as queryIdentity does; a query answered or
    // expired meanwhile is simply asked once more.
    for (const uint64_t a : waiting) {
        const uint64_t root = sendWhois(Address(a), nullptr, 0);
        if (!root) continue;
        Mutex::Lock l(queriesLock_);
        if (Query* q = queries_.get(a)) q->unasked = false;
    }
}

// Returns the asked root's address as a number, or 0 when there was no root or the send failed.
// The first n entries of avoid are roots to pass over. Must not take queriesLock_, which runTimers
// holds during the call.
uint64_t PacketRouter::sendWhois(Address address, const uint64_t* avoid, unsigned n) {
    const RefPtr<Peer> root = ctx_.peerDirectory->selectBestRoot(avoid, n, false);
    if (!root) return 0;
    Packet whois(ctx_.engine->nextRandom64(), root->address(), ctx_.identity.address(), OP_WHOIS);
    address.appendTo(whois);
    whois.seal(root->key(), true);
    return root->sendOnBestPath(ctx_, whois.data(), whois.size(), ctx_.engine->now()) ? root->address().toInt() : 0;
}

void PacketRouter::retryPendingFor(const RefPtr<Peer>& peer) {
    {
        Mutex::Lock l(queriesLock_);
        queries_.erase(peer->address().toInt());
    }

    // Taken out of the queue and decoded without the lock: a decode may end
    // in another retryPendingFor. Those still waiting go back in front of
    // packets that arrived meanwhile.
    std::deque<RefPtr<InboundPacket>> waiting;
    {
        Mutex::Lock l(receiveQueueLock_);
        waiting.swap(receiveQueue_);
    }
    std::deque<RefPtr<InboundPacket>> kept;
    for (const RefPtr<InboundPacket>& pkt : waiting)
        if (!pkt->decode(ctx_, false)) kept.push_back(pkt);
    if (!kept.empty()) {
        Mutex::Lock l(receiveQueueLock_);
        receiveQueue_.insert(receiveQueue_.begin(), kept.begin(), kept.end());
        while (receiveQueue_.size() > ROUTER_MAX_RECEIVE_QUEUE) receiveQueue_.pop_front();
    }

    sendQueued(peer->address());
}

void PacketRouter::sendWaitingFor(const RefPtr<Peer>& peer) {
    if (ctx_.peerDirectory->isRootOrRelay(peer->address().toInt())) {
        askUnaskedQueries();
        sendQueued(Address());
    } else {
        sendQueued(peer->address());
    }
}

void PacketRouter::sendQueued(Address destination) {
    // Taken out of the queue and sent without the lock: transmitting may
    // queue another packet (a direct-path announcement through sendPacket,
    // say). Those still waiting go back in front of what came meanwhile.
    std::deque<SendRecord> pending;
    {
        Mutex::Lock l(sendQueueLock_);
        pending.swap(sendQueue_);
    }
    std::deque<SendRecord> left;
    for (SendRecord& r : pending) {
        if ((!destination || r.destination == destination) && transmit(r.packet, r.encrypt, r.nwid)) continue;
        left.push_back(std::move(r));
    }
    requeueSends(left);
}

// Unsent records go back ahead of newer ones, so the front stays the oldest and trimming there
// drops the nearest to expiry.
void PacketRouter::requeueSends(std::deque<SendRecord>& left) {
    if (left.empty()) return;
    Mutex::Lock l(sendQueueLock_);
    sendQueue_.insert(sendQueue_.begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
    while (sendQueue_.size() > ROUTER_MAX_SEND_QUEUE) sendQueue_.pop_front();
}

void PacketRouter::contactPeer(const RefPtr<Peer>& peer, const InetAddress& local, const InetAddress& remote) {
    const uint64_t now = ctx_.engine->now();
    peer->sendHello(ctx_, local, remote, now, 2);
    Mutex::Lock l(contactsLock_);
    // At the bound no schedule is added; the first HELLO has gone anyway.
    if (contacts_.size() >= ROUTER_MAX_CONTACTS) return;
    contacts_.push_back(Contact{peer, now + ROUTER_RETRY_INTERVAL_MS, local, remote, 0});
    noteQueuedWork(now + ROUTER_RETRY_INTERVAL_MS);
}

namespace {

bool hasActivePath(const Peer& peer, uint64_t now) {
    Mutex::Lock l(peer.pathLock());
    for (unsigned i = 0; i < peer.pathCount(); ++i)
        if (peer.path(i)->active(now)) return true;
    return false;
}

}  // namespace

unsigned long PacketRouter::runTimers(uint64_t now) {
    // Cleared first: work queued while this step runs sets it again.
    queuedWorkDue_.store(UINT64_MAX, std::memory_order_relaxed);
    uint64_t answer = 0xffffffffULL;
    auto lower = [&answer](uint64_t ms) { answer = std::min(answer, ms); };

    {
        Mutex::Lock l(contactsLock_);
        for (auto it = contacts_.begin(); it != contacts_.end();) {
            Contact& c = *it;
            if (c.nextAttempt > now) {
                lower(c.nextAttempt - now);
                ++it;
                continue;
            }
            if (hasActivePath(*c.peer, now) || c.attempt > 3) {
                it = contacts_.erase(it);
                continue;
            }
            if (c.attempt == 0) {
                c.peer->sendHello(ctx_, c.local, c.remote, now, 0);
            } else {
                const unsigned port = c.remote.port() + unsigned(c.attempt);
                if (port > 65534) {
                    c.attempt = 5;
                } else {
                    InetAddress next(c.remote);
                    next.setPort(port);
                    c.peer->sendHello(ctx_, c.local, next, now, 0);
                }
            }
            ++c.attempt;
            c.nextAttempt = now + ROUTER_RETRY_INTERVAL_MS;
            lower(ROUTER_RETRY_INTERVAL_MS);
            ++it;
        }
    }

    {
        Mutex::Lock l(queriesLock_);
        std::vector<uint64_t> done;
        HashTable<uint64_t, Query>::Iterator it(queries_);
        uint64_t* address;
        Query* q;
        while (it.next(address, q)) {
            if (now - q->lastSend < ROUTER_RETRY_INTERVAL_MS) {
                lower(q->lastSend + ROUTER_RETRY_INTERVAL_MS - now);
            } else if (q->retries >= ROUTER_WHOIS_RETRIES) {
                done.push_back(*address);
            } else {
                q->lastSend = now;
                q->askedRoots[q->retries] = sendWhois(Address(*address), q->askedRoots, q->retries);
                q->unasked = q->askedRoots[q->retries] == 0;
                ++q->retries;
                lower(ROUTER_RETRY_INTERVAL_MS);
            }
        }
        for (uint64_t a : done) queries_.erase(a);
    }

    {
        std::deque<SendRecord> pending;
        {
            Mutex::Lock l(sendQueueLock_);
            pending.swap(sendQueue_);
        }
        std::deque<SendRecord> left;
        for (SendRecord& r : pending) {
            if (transmit(r.packet, r.encrypt, r.nwid)) continue;
            if (now - r.created > ROUTER_QUEUE_TIMEOUT_MS) {
                ctx_.counters.noteDrop(DROP_NO_PATH);
                continue;
            }
            left.push_back(std::move(r));
        }
        // What is still queued is tried again, unless a path comes first.
        if (!left.empty()) lower(ROUTER_RETRY_INTERVAL_MS);
        requeueSends(left);
    }

    {
        Mutex::Lock l(receiveQueueLock_);
        const auto expired = std::remove_if(receiveQueue_.begin(), receiveQueue_.end(),
                                            [now](const RefPtr<InboundPacket>& p) {
                                                return now - p->receiveTime > ROUTER_QUEUE_TIMEOUT_MS;
                                            });
        // What still waits at its timeout waited for its sender's identity.
        countUp(ctx_.counters.drops[DROP_UNKNOWN_PEER], uint64_t(receiveQueue_.end() - expired));
        receiveQueue_.erase(expired, receiveQueue_.end());
    }

    {
        Mutex::Lock l(reassemblyLock_);
        reassembly_.eraseIf([now](const uint64_t&, const Reassembly& r) {
            return now - r.created > ROUTER_REASSEMBLY_TIMEOUT_MS;
        });
    }

    {
        Mutex::Lock l(introductionsLock_);
        introductions_.eraseIf(
            [now](const Pair&, uint64_t t) { return now - t >= ROUTER_INTRODUCTION_FORGET_MS; });
    }

    return (unsigned long)answer;
}

}  // namespace kv
