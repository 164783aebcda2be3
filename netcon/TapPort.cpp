#include "netcon/TapPort.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "netcon/PortGroups.hpp"
#include "netcon/TapOffload.hpp"

namespace kv {

namespace {

constexpr unsigned ETHERNET_HEADER_BYTES = 14;
// Room for the largest frame at the largest MTU, with a VLAN tag to spare:
// one piece of a large segment being cut.
constexpr unsigned TAP_FRAME_BUFFER_BYTES = 2800 + ETHERNET_HEADER_BYTES + 4 + 64;
// One read: the virtio-net header and a frame of up to 64 KiB of IP (a
// large TCP segment the kernel hands over whole).
constexpr unsigned TAP_READ_BUFFER_BYTES = VNET_HEADER_BYTES + 65536 + ETHERNET_HEADER_BYTES + 4;
// What the device may hand over: frames without their transport checksum,
// and large TCP segments over IPv4 and IPv6 (cut here at the MSS the kernel
// chose for the device's MTU). ECN-marked segments the kernel cuts itself.
constexpr unsigned TAP_OFFLOADS = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
// Frames read per readiness before the main loop serves its other
// descriptors (the network's datagrams among them) again.
constexpr unsigned TAP_READS_PER_WAKE = 64;
// Mask for the 48 bits of a MAC address; with all bits set it is also the broadcast address, which
// kernelGroups compares against.
constexpr uint64_t MAC48 = 0xffffffffffffULL;

uint64_t readMac(const uint8_t* p) {
    uint64_t m = 0;
    for (int i = 0; i < 6; ++i) m = (m << 8) | p[i];
    return m;
}

void writeMac(uint8_t* p, uint64_t m) {
    for (int i = 0; i < 6; ++i) p[i] = uint8_t(m >> (40 - 8 * i));
}

std::runtime_error deviceError(const std::string& name, const char* what, int error) {
    return std::runtime_error("device " + name + ": cannot " + what + ": " + std::strerror(error));
}

}  // namespace

// Two letters and ten hex digits make 12 characters, within the 15 a device name may have. The id
// 0x1122334455667788 gives "kv4455667788"; ids that share their low 40 bits give the same name,
// and the exclusive open then refuses the second.
std::string TapPort::deviceNameFor(uint64_t nwid) {
    char name[16];
    std::snprintf(name, sizeof(name), "kv%.10" PRIx64, uint64_t(nwid & 0xffffffffffULL));
    return name;
}

TapPort::TapPort(uint64_t mac, unsigned mtu, uint64_t nwid, PortFrameHandler handler, void* handlerArg)
    : nwid_(nwid), mac_(mac & MAC48), handler_(handler), handlerArg_(handlerArg), name_(deviceNameFor(nwid)),
      coalescer_(&TapPort::writeToDevice, this) {
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw deviceError(name_, "open /dev/net/tun", errno);
    try {
        ifreq ifr{};
        // Exclusive: a device of this name that exists already (another
        // service's, or the user's) is refused, never joined.
        ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR);
        std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd_, TUNSETIFF, &ifr) != 0) throw deviceError(name_, "create the device", errno);
        int headerBytes = int(VNET_HEADER_BYTES);
        if (ioctl(fd_, TUNSETVNETHDRSZ, &headerBytes) != 0)
            throw deviceError(name_, "set the virtio-net header's size", errno);
        // Without offloads the device still works, one frame per read.
        (void)ioctl(fd_, TUNSETOFFLOAD, (unsigned long)TAP_OFFLOADS);
        readBuffer_.reset(new uint8_t[TAP_READ_BUFFER_BYTES]);
        pieceBuffer_.reset(new uint8_t[TAP_FRAME_BUFFER_BYTES]);
        ifindex_ = int(if_nametoindex(name_.c_str()));
        if (ifindex_ == 0) throw deviceError(name_, "find the device's index", errno);
        netlink_.setMac(ifindex_, mac_);
        netlink_.setMtu(ifindex_, mtu);
        netlink_.setLinkUp(ifindex_, true);
    } catch (...) {
        closeDevice();
        throw;
    }
}

TapPort::~TapPort() { closeDevice(); }

void TapPort::closeDevice() noexcept {
    // Closing the only descriptor of a non-persistent device removes it.
    if (fd_ >= 0) close(fd_);
    // Marks the descriptor as closed, so a second call does nothing.
    fd_ = -1;
}

void TapPort::emitFrame(void* arg, const uint8_t* frame, size_t len) {
    TapPort& port = *static_cast<TapPort*>(arg);
    if (len < ETHERNET_HEADER_BYTES) return;
    const unsigned etherType = (unsigned(frame[12]) << 8) | frame[13];
    port.handler_(port.handlerArg_, port.nwid_, readMac(frame + 6), readMac(frame), etherType, 0,
                  frame + ETHERNET_HEADER_BYTES, unsigned(len - ETHERNET_HEADER_BYTES));
}

bool TapPort::readFrames() {
    uint8_t* buffer = readBuffer_.get();
    for (unsigned i = 0; i < TAP_READS_PER_WAKE; ++i) {
        const ssize_t n = read(fd_, buffer, TAP_READ_BUFFER_BYTES);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;  // drained
        if (n < 0) {
            // Deleted by someone else, the device stays readable with an
            // error: watching it further would spin the loop.
            lost_ = true;
            std::fprintf(stderr,
                         "ERROR: device %s: lost (%s); leave and join the network again to make it anew\n",
                         name_.c_str(), std::strerror(errno));
            return false;
        }
        if (!enabled_.load(std::memory_order_relaxed)) continue;
        // A header that does not describe its frame drops the frame.
        const size_t frames = unoffloadFrame(buffer, size_t(n), pieceBuffer_.get(), TAP_FRAME_BUFFER_BYTES,
                                             &TapPort::emitFrame, this);
        if (frames > 1) segmentsCut_ += frames;
    }
    return true;
}

void TapPort::put(uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data, unsigned len) {
    if (!enabled_.load(std::memory_order_relaxed)) return;
    // A whole frame with its checksums: the virtio-net header stays zero.
    uint8_t header[VNET_HEADER_BYTES + ETHERNET_HEADER_BYTES] = {};
    uint8_t* ethernet = header + VNET_HEADER_BYTES;
    writeMac(ethernet, destMac);
    writeMac(ethernet + 6, sourceMac);
    ethernet[12] = uint8_t(etherType >> 8);
    ethernet[13] = uint8_t(etherType);
    if (holding_) {
        coalescer_.add(ethernet, static_cast<const uint8_t*>(data), len);
        return;
    }
    iovec parts[2] = {{header, sizeof(header)}, {const_cast<void*>(data), len}};
    // A full device queue drops the frame, as a congested link would.
    (void)writev(fd_, parts, 2);
}

void TapPort::releaseFrames() {
    holding_ = false;
    coalescer_.flush();
}

void TapPort::writeToDevice(void* arg, const uint8_t* headerAndFrame, size_t len) {
    (void)write(static_cast<TapPort*>(arg)->fd_, headerAndFrame, len);
}

void TapPort::setPortEnabled(bool enabled) {
    // exchange returns the former state, so a repeated call with the same value sends no netlink
    // request.
    if (enabled_.exchange(enabled) == enabled) return;
    netlink_.setLinkUp(ifindex_, enabled);
}

bool TapPort::assignAddress(const InetAddress& address) {
    if (std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end()) return true;
    try {
        // The kernel is asked first and the list extended after it agrees, so a refused address is
        // not recorded and a later call tries it again.
        netlink_.addAddress(ifindex_, address);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "WARNING: %s: %s\n", name_.c_str(), e.what());
        return false;
    }
    addresses_.push_back(address);
    std::sort(addresses_.begin(), addresses_.end());
    return true;
}

bool TapPort::unassignAddress(const InetAddress& address) {
    const auto it = std::find(addresses_.begin(), addresses_.end(), address);
    if (it == addresses_.end()) return false;
    // Dropped from the list before the kernel is asked, so the address counts as unassigned even
    // if the kernel refuses, for instance because it was already removed by hand.
    addresses_.erase(it);
    try {
        netlink_.removeAddress(ifindex_, address);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "WARNING: %s: %s\n", name_.c_str(), e.what());
    }
    return true;
}

// Lists the link-layer groups the kernel has joined on this device, including those joined by
// programs. If the table cannot be opened the list is empty, and the groups of the assigned
// addresses still stand.
std::vector<MulticastGroup> TapPort::kernelGroups() const {
    std::vector<MulticastGroup> groups;
    FILE* f = std::fopen("/proc/net/dev_mcast", "r");
    if (!f) return groups;
    int index, users, global;
    char device[IFNAMSIZ + 1], hex[33];
    // The field widths leave room for the terminator: 16 characters in device[17] and 32 in
    // hex[33].
    while (std::fscanf(f, "%d %16s %d %d %32s", &index, device, &users, &global, hex) == 5) {
        // The table covers all devices, so other indexes are skipped, and 12 hex digits are the 6
        // bytes of an Ethernet address.
        if (index != ifindex_ || std::strlen(hex) != 12) continue;
        const uint64_t m = std::strtoull(hex, nullptr, 16);
        if (m != MAC48) groups.emplace_back(MacAddress(m), 0);
    }
    std::fclose(f);
    return groups;
}

void TapPort::collectMulticastChanges(std::vector<MulticastGroup>& added, std::vector<MulticastGroup>& removed) {
    std::vector<MulticastGroup> current = addressResolutionGroups(addresses_);
    const std::vector<MulticastGroup> joined = kernelGroups();
    // The two sources may overlap; replaceGroups sorts the joined list and removes duplicates
    // before comparing it with groups_.
    current.insert(current.end(), joined.begin(), joined.end());
    replaceGroups(groups_, std::move(current), added, removed);
}

HostPort* makeTapPort(const std::string&, uint64_t mac, unsigned mtu, uint64_t nwid, PortFrameHandler handler,
                      void* handlerArg) {
    // The caller takes ownership of the port. A failure in the constructor passes through as an
    // exception, so no half-made port is returned.
    return new TapPort(mac, mtu, nwid, handler, handlerArg);
}

}  // namespace kv
