#include <malloc.h>
#include <sched.h>

#include <cstdlib>

#include "engine/NodeEngine.hpp"
#include "host/OsUtils.hpp"
#include "host/ServiceHost.hpp"
#include "wire/Packet.hpp"

// The data path's workers: the loop reads datagrams and device frames and
// queues them; workers run the engine on them (unsealing or sealing, the
// compression attempt); what the engine made for the device and the
// sockets is written in the order the loop read its input.

namespace kv {

namespace {

// Our tuning, as the output stage's: input closer together than this is a
// burst; a lone packet (a ping, a handshake) is handled in line and pays no
// hand-off.
constexpr uint64_t WORK_BURST_GAP_US = 50;
constexpr const char* WORKERS_VARIABLE = "KELVORIN_DATA_WORKERS";

// The service whose run() is on this thread: only its loop queues work.
thread_local const ServiceHost* loopHost = nullptr;

unsigned usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return unsigned(CPU_COUNT(&set));
}

// Off unless asked for: on one stream the hand-offs cost more than the
// sealing they spread (measured with the device port), so the loop keeps
// doing all of it itself. Bounded by the cores besides the loop's own.
unsigned dataWorkerCount() {
    const char* setting = std::getenv(WORKERS_VARIABLE);
    if (!setting) return 0;
    char* end = nullptr;
    const unsigned long asked = std::strtoul(setting, &end, 10);
    if (end == setting || *end != '\0') return 0;
    return OrderedWorkers::boundWorkers(unsigned(asked < 1000 ? asked : 1000), usableCores());
}

}  // namespace

void ServiceHost::startDataWorkers() {
    const unsigned n = dataWorkerCount();
    if (n == 0) return;
    // The engine makes a record of some KiB per received packet and frees
    // it on the worker's own heap, which by default hands its top pages
    // back on nearly every free and faults them in again for the next
    // packet (half the throughput, measured). Up to this much stays; the
    // trims after a quiet spell still hand everything back.
    constexpr int KEPT_FREE_BYTES = 8 << 20;
    (void)mallopt(M_TRIM_THRESHOLD, KEPT_FREE_BYTES);
    dataWorkers_.reset(new OrderedWorkers(n, &ServiceHost::processWork, &ServiceHost::releaseWork, this, "kv-data"));
    loopHost = this;
}

void ServiceHost::stopDataWorkers() {
    if (!dataWorkers_) return;
    dataWorkers_->stop();
    dataWorkers_.reset();
    if (loopHost == this) loopHost = nullptr;
}

WorkItem* ServiceHost::claimWork(uint64_t t) {
    if (loopHost != this || !dataWorkers_) return nullptr;
    const uint64_t us = OsUtils::monotonicMicros();
    const bool burst = us - lastQueuedUs_ < WORK_BURST_GAP_US;
    lastQueuedUs_ = us;
    if (!burst && dataWorkers_->idle()) return nullptr;
    WorkItem* item = dataWorkers_->claim();
    if (item) item->time = t;
    return item;
}

bool ServiceHost::queueDatagram(uint64_t t, const InetAddress& local, const InetAddress& from, const void* data,
                                unsigned len) {
    // Longer than any packet: the engine discards it at once.
    if (len > PACKET_MAX_LENGTH) return false;
    WorkItem* item = claimWork(t);
    if (!item) return false;
    item->kind = WorkItem::DATAGRAM;
    item->local = &local;
    item->remote = from;
    item->setInput(data, len);
    dataWorkers_->submit();
    return true;
}

bool ServiceHost::queueLocalFrame(uint64_t t, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                                  unsigned etherType, unsigned vlanId, const void* data, unsigned len) {
    WorkItem* item = claimWork(t);
    if (!item) return false;
    item->kind = WorkItem::FRAME;
    item->nwid = nwid;
    item->sourceMac = sourceMac;
    item->destMac = destMac;
    item->etherType = etherType;
    item->vlanId = vlanId;
    item->setInput(data, len);
    dataWorkers_->submit();
    return true;
}

void ServiceHost::flushDataWorkers() {
    if (dataWorkers_) dataWorkers_->flush();
}

bool ServiceHost::offerDatagram(const OutputPacket& datagram) {
    if (WorkItem* item = OrderedWorkers::current()) {
        item->addDatagram(datagram.descriptor, *datagram.to, datagram.ttl, datagram.data, datagram.length);
        return true;
    }
    return udpOutput_.offer(datagram);
}

void ServiceHost::processWork(void* arg, WorkItem& item) {
    ServiceHost& host = *static_cast<ServiceHost*>(arg);
    if (item.kind == WorkItem::DATAGRAM)
        (void)host.feedEngine(item.time, *item.local, item.remote, item.input(), item.inputLength());
    else
        host.feedLocalFrame(item.time, item.nwid, item.sourceMac, item.destMac, item.etherType, item.vlanId,
                            item.input(), item.inputLength());
}

void ServiceHost::releaseWork(void* arg, WorkItem* const* items, size_t count) {
    ServiceHost& host = *static_cast<ServiceHost*>(arg);
    bool frames = false;
    std::vector<OutputPacket>& datagrams = host.releasedDatagrams_;
    datagrams.clear();
    // Datagrams go through the output stage, as those made in line do, so
    // one queue keeps every datagram in the order made.
    for (size_t i = 0; i < count; ++i) {
        for (const WorkOutput& o : items[i]->outputs()) {
            if (o.kind == WorkOutput::FRAME) {
                frames = true;
                continue;
            }
            OutputPacket d;
            d.descriptor = o.descriptor;
            d.to = &o.to;
            d.ttl = o.ttl;
            d.data = items[i]->outputBytes(o);
            d.length = o.length;
            datagrams.push_back(d);
        }
    }
    if (!datagrams.empty()) host.udpOutput_.offerAll(datagrams.data(), datagrams.size());
    if (!frames) return;
    Mutex::Lock l(host.portsLock_);
    // The frames of the whole release are held and written joined where
    // they can be, unless the loop holds them for its pass already.
    const bool held = host.framesHeld_.load(std::memory_order_relaxed);
    if (!held)
        for (auto& p : host.ports_) p.second->holdFrames();
    uint64_t lastNwid = 0;
    HostPort* port = nullptr;
    for (size_t i = 0; i < count; ++i) {
        for (const WorkOutput& o : items[i]->outputs()) {
            if (o.kind != WorkOutput::FRAME) continue;
            if (!port || o.nwid != lastNwid) {
                const auto p = host.ports_.find(o.nwid);
                port = p == host.ports_.end() ? nullptr : p->second.get();
                lastNwid = o.nwid;
                if (!port) continue;
            }
            port->put(o.sourceMac, o.destMac, o.etherType, items[i]->outputBytes(o), o.length);
        }
    }
    if (!held)
        for (auto& p : host.ports_) p.second->releaseFrames();
}

}  // namespace kv
