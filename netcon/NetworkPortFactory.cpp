/*
 * Picks the port implementation from the network's local setting and passes the arguments on to
 * its maker; errors from the setting or the maker reach the caller as exceptions.
 */
#include "netcon/NetworkPortFactory.hpp"

#include <stdexcept>

#include "netcon/PortKind.hpp"
#include "netcon/TapPort.hpp"
#include "netcon/UserSpacePort.hpp"

namespace kv {

HostPort* makeNetworkPort(const std::string& homePath, uint64_t mac, unsigned mtu, uint64_t nwid,
                          PortFrameHandler handler, void* handlerArg) {
    switch (configuredPortKind(homePath, nwid)) {
        case PortKind::TAP:
            // Tested before the device is touched, so the error can name the setting file and both
            // remedies instead of a bare permission failure.
            if (!hasNetAdminCapability())
                throw std::runtime_error(portKindPath(homePath, nwid) +
                                         " asks for a device port, which needs CAP_NET_ADMIN (run as root, or "
                                         "remove the file to use the user-space port)");
            return makeTapPort(homePath, mac, mtu, nwid, handler, handlerArg);
        case PortKind::USER_SPACE:
            break;
    }
    return makeUserSpacePort(homePath, mac, mtu, nwid, handler, handlerArg);
}

}  // namespace kv
