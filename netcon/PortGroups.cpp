/*
 * Computes multicast group lists as sorted sets, so that two snapshots can be compared in one
 * linear pass.
 */
#include "netcon/PortGroups.hpp"

#include <algorithm>
#include <iterator>

namespace kv {

namespace {

// std::unique drops just adjacent equals, so the sort has to come first.
void sortUnique(std::vector<MulticastGroup>& groups) {
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
}

}  // namespace

std::vector<MulticastGroup> addressResolutionGroups(const std::vector<InetAddress>& addresses) {
    std::vector<MulticastGroup> groups;
    groups.reserve(addresses.size());
    for (const InetAddress& a : addresses) groups.push_back(MulticastGroup::forAddressResolution(a));
    sortUnique(groups);
    return groups;
}

// The stored list must be sorted already, as an empty one or the result of an earlier call is.
// With {A, B} stored and {B, C} current, C is appended to added and A to removed; neither output
// is cleared first.
void replaceGroups(std::vector<MulticastGroup>& stored, std::vector<MulticastGroup> current,
                   std::vector<MulticastGroup>& added, std::vector<MulticastGroup>& removed) {
    sortUnique(current);
    std::set_difference(current.begin(), current.end(), stored.begin(), stored.end(), std::back_inserter(added));
    std::set_difference(stored.begin(), stored.end(), current.begin(), current.end(), std::back_inserter(removed));
    stored.swap(current);
}

}  // namespace kv
