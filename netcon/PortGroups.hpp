#ifndef KV_NETCON_PORTGROUPS_HPP
#define KV_NETCON_PORTGROUPS_HPP

#include <vector>

#include "core/InetAddress.hpp"
#include "core/MulticastGroup.hpp"

namespace kv {

// The groups a port listens on so that address resolution for its
// assigned addresses reaches it, sorted and without duplicates.
std::vector<MulticastGroup> addressResolutionGroups(const std::vector<InetAddress>& addresses);

// Replaces `stored` by `current` (sorted and made unique here) and reports
// the groups that appeared and vanished, each in sorted order.
void replaceGroups(std::vector<MulticastGroup>& stored, std::vector<MulticastGroup> current,
                   std::vector<MulticastGroup>& added, std::vector<MulticastGroup>& removed);

}  // namespace kv

#endif
