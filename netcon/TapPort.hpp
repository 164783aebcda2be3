#ifndef KV_NETCON_TAPPORT_HPP
#define KV_NETCON_TAPPORT_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Mutex.hpp"
#include "host/ServiceHostPort.hpp"
#include "netcon/Netlink.hpp"
#include "netcon/TapCoalesce.hpp"

namespace kv {

// A joined network as a kernel Ethernet device, for a service that may
// administer network devices: every program on the machine reaches the
// network with no preload. The device is created exclusively (an existing
// device of the same name is never taken over), carries the network's MAC
// and MTU and the assigned addresses, and vanishes with the port.
//
// Threads: the port has none of its own. The service's main loop watches
// the device and calls readFrames(), which hands each frame to the frame
// handler; everything else is called on the main thread under the ports
// lock. put() writes straight to the device, which never blocks for long,
// and may come from any thread that forwards a frame.
class TapPort : public HostPort {
public:
    // Throws std::runtime_error naming the device and what failed.
    TapPort(uint64_t mac, unsigned mtu, uint64_t nwid, PortFrameHandler handler, void* handlerArg);
    ~TapPort() override;
    TapPort(const TapPort&) = delete;
    TapPort& operator=(const TapPort&) = delete;

    // "kv" and the network id's last 10 hexadecimal digits (fits IFNAMSIZ).
    static std::string deviceNameFor(uint64_t nwid);

    void put(uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data,
             unsigned len) override;
    void setPortEnabled(bool enabled) override;
    bool assignAddress(const InetAddress& address) override;
    bool unassignAddress(const InetAddress& address) override;
    void collectMulticastChanges(std::vector<MulticastGroup>& added,
                                 std::vector<MulticastGroup>& removed) override;
    std::string name() const override { return name_; }
    int deviceDescriptor() const override { return lost_ ? -1 : fd_; }
    bool readFrames() override;
    void holdFrames() override { holding_ = true; }
    void releaseFrames() override;

    int interfaceIndex() const { return ifindex_; }
    // Frames made so far by cutting large segments the kernel handed over
    // (main thread only): zero while the kernel does not offload.
    uint64_t segmentsCut() const { return segmentsCut_; }
    // Segments written to the device joined to others so far (under the
    // ports lock).
    uint64_t segmentsJoined() const { return coalescer_.segmentsJoined(); }

private:
    void closeDevice() noexcept;
    static void emitFrame(void* arg, const uint8_t* frame, size_t len);
    static void writeToDevice(void* arg, const uint8_t* headerAndFrame, size_t len);
    // Link-layer groups the kernel has joined on the device.
    std::vector<MulticastGroup> kernelGroups() const;

    const uint64_t nwid_;
    const uint64_t mac_;
    const PortFrameHandler handler_;
    void* const handlerArg_;
    std::string name_;
    int fd_ = -1;
    int ifindex_ = 0;
    Netlink netlink_;
    // Read by put() on whichever thread forwards a frame; a frame seen
    // around the change may go either way, so relaxed.
    std::atomic<bool> enabled_{true};
    // Main thread only: the device was removed under the port (its reads
    // fail for good).
    bool lost_ = false;
    // Main thread only, like readFrames(): one read, and one piece of a
    // large segment being cut.
    std::unique_ptr<uint8_t[]> readBuffer_;
    std::unique_ptr<uint8_t[]> pieceBuffer_;
    uint64_t segmentsCut_ = 0;
    // Under the service's ports lock, like put().
    TcpCoalescer coalescer_;
    bool holding_ = false;

    // Main thread only (under the service's ports lock).
    std::vector<InetAddress> addresses_;
    std::vector<MulticastGroup> groups_;
};

// The factory form the service host takes. Throws as the constructor does.
HostPort* makeTapPort(const std::string& homePath, uint64_t mac, unsigned mtu, uint64_t nwid,
                      PortFrameHandler handler, void* handlerArg);

}  // namespace kv

#endif
