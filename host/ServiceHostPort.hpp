#ifndef KV_HOST_SERVICEHOSTPORT_HPP
#define KV_HOST_SERVICEHOSTPORT_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "core/InetAddress.hpp"
#include "core/MulticastGroup.hpp"

namespace kv {

// Frames a port's stack sends out, called on the port's own thread with
// (argument, network id, source MAC, destination MAC, EtherType, VLAN id,
// data, length).
using PortFrameHandler = void (*)(void* arg, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                                  unsigned etherType, unsigned vlanId, const void* data, unsigned len);

// What the service host needs of one joined network's virtual port. The
// host calls every member under its ports lock, except readFrames(); a port
// takes only its own locks inside.
class HostPort {
public:
    virtual ~HostPort() = default;
    // A frame for the port's stack; MACs in the low 48 bits.
    virtual void put(uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data,
                     unsigned len) = 0;
    virtual void setPortEnabled(bool enabled) = 0;
    // Whether the network's configuration carries broadcast; a port whose
    // programs send their own datagrams holds back those to broadcast
    // addresses while it does not.
    virtual void setBroadcastEnabled(bool) {}
    virtual bool assignAddress(const InetAddress& address) = 0;
    virtual bool unassignAddress(const InetAddress& address) = 0;
    // Groups joined and left since the previous call.
    virtual void collectMulticastChanges(std::vector<MulticastGroup>& added,
                                         std::vector<MulticastGroup>& removed) = 0;
    virtual std::string name() const = 0;

    // A port that reads a kernel device names the descriptor here, and the
    // host's main loop watches it and calls readFrames() (on the main
    // thread, outside the ports lock) when it is readable. Reading there
    // rather than on a thread of the port's own saves a thread wake-up per
    // frame: the device's answer to a frame just put (an echo reply, an
    // acknowledgement) is read by the thread that put it. -1: the port
    // reads on a thread of its own (or its device is lost) and readFrames()
    // is not called. readFrames() returns false once the device is lost for
    // good (removed by someone else), so the loop stops watching it.
    virtual int deviceDescriptor() const { return -1; }
    virtual bool readFrames() { return true; }

    // Between holdFrames() and releaseFrames() (both under the ports
    // lock, around one pass of the main loop over the network's datagrams),
    // a port may hold frames given to put() and write them joined at the
    // release: runs of one TCP flow then reach the device as one.
    virtual void holdFrames() {}
    virtual void releaseFrames() {}
};

// Makes the port of a network just joined. Throws a standard exception when
// the port cannot be made; the host then reports the port error to the
// engine and keeps running.
using HostPortFactory = HostPort* (*)(const std::string& homePath, uint64_t mac, unsigned mtu,
                                      uint64_t nwid, PortFrameHandler handler, void* handlerArg);

}  // namespace kv

#endif
