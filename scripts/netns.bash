# Helpers for the scripts that build network namespaces (sourced). Each
# acts only on the namespaces its caller names.

# netns_join_bridge HUB NS IF ADDRESS : NS gets loopback up and one end
# (IF"a", holding ADDRESS, e.g. 198.18.0.1/24) of a veth pair whose other end
# (IF"b") joins the bridge br0 in HUB.
netns_join_bridge() {
  local hub=$1 ns=$2 if=$3 address=$4
  ip link add "${if}a" netns "$ns" type veth peer name "${if}b" netns "$hub"
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$address" dev "${if}a"
  ip -n "$ns" link set "${if}a" up
  ip -n "$hub" link set "${if}b" master br0
  ip -n "$hub" link set "${if}b" up
}

# netns_bed HUB PREFIX IF COUNT : HUB, a namespace holding bridge br0, and
# COUNT namespaces PREFIX0... on it at 198.18.0.1/24, .2, ... (veth ends
# IF0a/IF0b, ...). Each name made is added to the caller's NAMESPACES.
netns_bed() {
  local hub=$1 prefix=$2 if=$3 count=$4 i
  ip netns add "$hub"; NAMESPACES+=("$hub")
  ip -n "$hub" link add br0 type bridge
  ip -n "$hub" link set br0 up
  for ((i = 0; i < count; i++)); do
    ip netns add "$prefix$i"; NAMESPACES+=("$prefix$i")
    netns_join_bridge "$hub" "$prefix$i" "$if$i" "198.18.0.$((i + 1))/24"
  done
}

# netns_block_udp NS TABLE IP PORT : in NS, an nftables table TABLE drops
# UDP to and from IP:PORT. Called again, it adds to the same table.
netns_block_udp() {
  local ns=$1 table=$2 peer=$3 port=$4
  ip netns exec "$ns" nft add table inet "$table"
  ip netns exec "$ns" nft add chain inet "$table" out '{ type filter hook output priority 0; }'
  ip netns exec "$ns" nft add chain inet "$table" in '{ type filter hook input priority 0; }'
  ip netns exec "$ns" nft add rule inet "$table" out ip daddr "$peer" udp dport "$port" drop
  ip netns exec "$ns" nft add rule inet "$table" in ip saddr "$peer" udp sport "$port" drop
}
