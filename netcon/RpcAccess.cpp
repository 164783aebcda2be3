/*
 * Controls who can reach a Unix-domain RPC socket, through file ownership, a group and the
 * kernel's record of the connecting peer. claimRpcPath clears a dead socket from the path and has
 * to come before publishRpcSocket, whose rename fails if the name is still taken. In between,
 * makePrivateRpcDirectory gives a place beside the path where a socket can be prepared unseen. The
 * group id from rpcGroup suits both publishRpcSocket and rpcPeerAllowed; a different id in each
 * would let the file mode and the peer check disagree.
 */
#include "netcon/RpcAccess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kv {

namespace {

// Upper bound on the supplementary groups read from a peer; more than the
// kernel's usual NGROUPS_MAX would be refused rather than truncated.
constexpr unsigned RPC_PEER_GROUPS_MAX = 65536;

constexpr const char* RPC_GROUP_NAME = "kelvorin-one";

std::mutex groupNameLock;  // guards groupName
std::string groupName = RPC_GROUP_NAME;

[[noreturn]] void refuse(const std::string& path, const char* why) {
    throw std::runtime_error("RPC path " + path + " " + why);
}

// True when something accepts connections on the socket file at path.
bool isLive(const std::string& path) {
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell, so do not touch it
    // Only ECONNREFUSED proves that nobody listens. Any other failure, such as EACCES, counts as
    // live, so claimRpcPath leaves the file in place.
    const bool refused =
        ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 &&
        errno == ECONNREFUSED;
    ::close(fd);
    return !refused;
}

}  // namespace

void claimRpcPath(const std::string& path) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path is refused as a non-socket even
    // when it points to a socket.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        refuse(path, "cannot be examined");
    }
    if (!S_ISSOCK(st.st_mode)) refuse(path, "is held by a file that is not a socket");
    if (st.st_uid != ::geteuid()) refuse(path, "is held by another user's socket");
    if (isLive(path)) refuse(path, "is in use by another running service");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) refuse(path, "holds a stale socket that cannot be removed");
}

std::string makePrivateRpcDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    // For "/run/a/x.sock" the pattern is "/run/a/.kvnc_tmpXXXXXX"; a path without a slash uses the
    // current directory. mkdtemp fills in the X's in place, hence the writable, null-terminated
    // copy.
    std::string pattern = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.kvnc_tmpXXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) refuse(path, "has no room for a private directory beside it");
    return std::string(buffer.data());
}

gid_t rpcGroup() {
    std::string name;
    {
        std::lock_guard<std::mutex> l(groupNameLock);
        name = groupName;
    }
    struct group entry;
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    // A failed lookup, an unknown name or an entry too large for the buffer all fall back to the
    // process's effective group.
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return ::getegid();
    // The sockets can be given only to a group this process is in (or by
    // root); a service of an ordinary user not in it keeps its own group.
    if (::geteuid() == 0 || found->gr_gid == ::getegid()) return found->gr_gid;
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> mine(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, mine.data()) == count)
        for (gid_t g : mine)
            if (g == found->gr_gid) return g;
    return ::getegid();
}

// An empty name restores the default. Group ids already obtained from rpcGroup do not change.
void setRpcGroupName(const std::string& name) {
    std::lock_guard<std::mutex> l(groupNameLock);
    groupName = name.empty() ? RPC_GROUP_NAME : name;
}

bool publishRpcSocket(const std::string& bound, const std::string& path, gid_t group) {
    // Group and mode are set before the rename, so the socket never appears at its final path with
    // other permissions. A uid of -1 leaves the owner as it is.
    if (group != ::getegid() && ::chown(bound.c_str(), static_cast<uid_t>(-1), group) != 0) return false;
    if (::chmod(bound.c_str(), 0660) != 0) return false;
    // RENAME_NOREPLACE makes this fail, rather than overwrite, if another file took the path after
    // claimRpcPath looked.
    return ::renameat2(AT_FDCWD, bound.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
}

bool rpcPeerAllowed(int descriptor, gid_t group) {
    struct ucred cred;
    socklen_t length = sizeof(cred);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
        return false;
    if (cred.uid == 0 || cred.uid == ::geteuid() || cred.gid == group) return true;
    // Supplementary groups: ask for the count first, then read them.
    socklen_t groupsLength = 0;
    // With a zero-length buffer the kernel reports ERANGE and stores the needed size in bytes, so
    // that error is the expected answer here; 12 bytes would mean three 4-byte group ids.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERGROUPS, nullptr, &groupsLength) != 0 && errno != ERANGE)
        return false;
    if (groupsLength == 0 || groupsLength / sizeof(gid_t) > RPC_PEER_GROUPS_MAX) return false;
    std::vector<gid_t> groups(groupsLength / sizeof(gid_t));
    groupsLength = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groupsLength) != 0) return false;
    groups.resize(groupsLength / sizeof(gid_t));
    for (gid_t g : groups)
        if (g == group) return true;
    return false;
}

}  // namespace kv
