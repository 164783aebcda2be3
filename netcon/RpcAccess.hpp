#ifndef KV_NETCON_RPCACCESS_HPP
#define KV_NETCON_RPCACCESS_HPP

#include <sys/types.h>

#include <string>

namespace kv {

// Local access to a port's RPC path. The path lives in /tmp, where anyone
// may create files, and whoever reaches the socket acts as this node on the
// network: so the socket is 0660 from the moment it appears, a path held by
// anything but this service's own dead socket is never taken over, and each
// connecting process is checked by its credentials.

// Makes path free for a new socket: nothing there, or a socket owned by this
// process's user that no one listens on (removed here). Throws
// std::runtime_error naming the path when it is held by another user, by a
// file that is not a socket, or by a live listener.
void claimRpcPath(const std::string& path);

// A fresh directory only this user can enter, next to path (same file
// system, so a socket bound inside can be renamed to path). Throws
// std::runtime_error on failure.
std::string makePrivateRpcDirectory(const std::string& path);

// Gives the socket file at bound group and mode 0660 and moves it to path without
// replacing anything that appeared there meanwhile. False (errno set) if
// either step fails; bound is then still in place.
bool publishRpcSocket(const std::string& bound, const std::string& path, gid_t group);

// True when the peer of a connected Unix socket is root, this process's
// effective user, or a member (primary or supplementary) of group.
bool rpcPeerAllowed(int descriptor, gid_t group);

// The group whose members may use the ports: "kelvorin-one" when the
// system has such a group and this process may give files to it (root, or
// a member), so a root service need not share root's group; else this
// process's effective group. The sockets belong to it.
gid_t rpcGroup();
// For tests: another group name ("" restores the default).
void setRpcGroupName(const std::string& name);

}  // namespace kv

#endif
