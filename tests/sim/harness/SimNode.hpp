#ifndef KV_TESTS_SIM_HARNESS_SIMNODE_HPP
#define KV_TESTS_SIM_HARNESS_SIMNODE_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Identity.hpp"
#include "engine/EngineTypes.hpp"
#include "engine/NodeEngine.hpp"
#include "sim/harness/EventQueue.hpp"
#include "sim/harness/Fabric.hpp"
#include "sim/harness/SimRandom.hpp"

namespace kv {
namespace sim {

// A frame the engine handed to a virtual port.
struct DeliveredFrame {
    uint64_t at;
    uint64_t nwid;
    uint64_t sourceMac;
    uint64_t destMac;
    unsigned etherType;
    unsigned vlanId;
    std::vector<uint8_t> data;
};

struct RecordedEvent {
    uint64_t at;
    EngineEvent event;
};

struct PortCall {
    uint64_t at;
    uint64_t nwid;
    PortOperation op;
};

// One simulated node: a NodeEngine, an in-memory data store behind
// stateGet/statePut, and callbacks that hand datagrams to the fabric and
// record frames, port operations and events. Background tasks run at the
// deadline the engine names, as the service's event loop does. All calls
// come from the simulator's one thread; the engine is never re-entered from
// its own callbacks, since the fabric delivers through the event queue.
// The engine draws its random bytes from the node's own generator, seeded
// with randomSeed and carried on across restarts.
class SimNode : public FabricHost {
public:
    SimNode(std::string name, EventQueue& queue, Fabric& fabric, uint64_t randomSeed);
    ~SimNode() override;
    SimNode(const SimNode&) = delete;
    SimNode& operator=(const SimNode&) = delete;

    const std::string& hostName() const override { return name_; }
    void receiveDatagram(const InetAddress& local, const InetAddress& remote, const uint8_t* data,
                         unsigned len) override;

    // Constructs the engine over the current store and schedules its first
    // background pass now. Throws what the engine's constructor throws.
    void start();
    // Destroys the engine (which writes "peers.save" into the store).
    void stop();
    void restart() {
        stop();
        start();
    }
    bool running() const { return bool(engine_); }

    NodeEngine& engine() { return *engine_; }
    // The simulated clock, for calls into the engine.
    uint64_t now() const { return queue_.now(); }
    uint64_t address() const { return identity_.address().toInt(); }
    const Identity& identity() const { return identity_; }
    // Sets the identity the next start() loads ("identity.secret").
    void setIdentity(const Identity& id);
    void setIdentityText(const std::string& secretText);

    // The data store.
    std::map<std::string, std::string>& store() { return store_; }
    // Makes statePut of this object fail (for the next start, say).
    void failPutsOf(const std::string& name) { failingPuts_.push_back(name); }

    // Local addresses offered to the engine at start (the host's interface
    // scan); defaults to the node's interfaces.
    std::vector<InetAddress>& localAddresses() { return localAddresses_; }

    const std::vector<DeliveredFrame>& frames() const { return frames_; }
    const std::vector<RecordedEvent>& events() const { return events_; }
    const std::vector<PortCall>& portCalls() const { return portCalls_; }
    size_t countEvents(EngineEvent e) const;
    void clearRecords() {
        frames_.clear();
        events_.clear();
        portCalls_.clear();
    }

    // Engine queries, copied out of the engine's one-allocation results.
    bool online() const;
    std::vector<PeerRecord> peers() const;
    bool hasPeer(uint64_t address) const;
    // The peer's record, or one with address 0.
    PeerRecord peer(uint64_t address) const;
    // True when the peer has an active path (a path with an active flag).
    bool hasActivePathTo(uint64_t address) const;
    StatusRecord status() const;

    uint64_t wireSent() const { return wireSent_; }
    uint64_t wireReceived() const { return wireReceived_; }
    uint64_t backgroundPasses() const { return passes_; }

private:
    static long cbStateGet(NodeEngine*, void*, const char*, void*, unsigned long, unsigned long, unsigned long*);
    static int cbStatePut(NodeEngine*, void*, const char*, const void*, unsigned long, int);
    static int cbSendWirePacket(NodeEngine*, void*, const struct sockaddr_storage*, const struct sockaddr_storage*,
                                const void*, unsigned int, unsigned int);
    static void cbDeliverFrame(NodeEngine*, void*, uint64_t, uint64_t, uint64_t, unsigned int, unsigned int,
                               const void*, unsigned int);
    static int cbConfigurePort(NodeEngine*, void*, uint64_t, PortOperation, const NetworkRecord*);
    static void cbReportEvent(NodeEngine*, void*, EngineEvent, const void*);

    void scheduleTasks(uint64_t at);
    void runTasks(uint64_t generation);
    void bringTasksForward();

    std::string name_;
    EventQueue& queue_;
    Fabric& fabric_;
    Identity identity_;
    SimRng rng_;
    std::unique_ptr<NodeEngine> engine_;
    // Bumped at every start and stop so a pass scheduled for an earlier
    // engine does not run on a later one.
    uint64_t generation_ = 0;
    std::map<std::string, std::string> store_;
    std::vector<std::string> failingPuts_;
    std::vector<InetAddress> localAddresses_;
    std::vector<DeliveredFrame> frames_;
    std::vector<RecordedEvent> events_;
    std::vector<PortCall> portCalls_;
    uint64_t wireSent_ = 0;
    uint64_t wireReceived_ = 0;
    uint64_t passes_ = 0;
    uint64_t nextTaskAt_ = 0;

    friend class Simulation;
};

}  // namespace sim
}  // namespace kv

#endif
