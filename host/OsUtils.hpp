#ifndef KV_HOST_OSUTILS_HPP
#define KV_HOST_OSUTILS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/InetAddress.hpp"

namespace kv {

// Thin wrappers around files, directories and the resolver. Stateless: every
// function may be called from any thread. System errors come back as false or
// an empty vector, never as exceptions; only std::bad_alloc can escape (and
// not from resolve). Wall-clock time is kv::now() in core/Utils.hpp.
class OsUtils {
public:
    OsUtils() = delete;

    // "/var/lib/kelvorin-one".
    static std::string defaultHomePath();

    // Microseconds on a clock that never jumps, for measuring short spans.
    static uint64_t monotonicMicros();

    // Entry names in the order the system returns them, without ".", ".."
    // and entries whose directory-entry type is a directory (symbolic links
    // and entries of unknown type are kept). Missing or unreadable: empty.
    static std::vector<std::string> listDirectory(const std::string& path);

    // Mode 0700 for a directory, 0600 for a file; the result is not reported.
    static void lockDownFile(const std::string& path, bool isDirectory);

    // Appends the whole file to `output`. False if it cannot be opened, or if
    // a read fails part-way; then `output` is left as it was, so a damaged
    // read is never mistaken for a short file.
    static bool readFile(const std::string& path, std::string& output);

    // Replaces the file as a whole or not at all: the bytes go to a new
    // temporary file in the same directory, which is synced and then renamed
    // over `path`. Readers see the old content or the new, never a torn file,
    // and on failure the old content stays. A replaced file keeps its
    // permission bits; a new one gets 0666 less the umask. True only if
    // everything was written and the rename succeeded; on false, errno
    // tells why.
    static bool writeFile(const std::string& path, const void* data, size_t length);
    static bool writeFile(const std::string& path, const std::string& data);

    // writeFile for secrets: the temporary is created with mode 0600 from its
    // first moment (O_CREAT|O_EXCL), so the bytes are never readable by
    // others, whatever the umask or the mode of the file being replaced.
    static bool writeSecretFile(const std::string& path, const void* data, size_t length);
    static bool writeSecretFile(const std::string& path, const std::string& data);

    // IPv4 and IPv6 addresses of a host name (port 0), without duplicates of
    // the same family and IP bytes, sorted ascending (so IPv4 first). Empty
    // if the resolver fails. Blocks as long as the system resolver does.
    static std::vector<InetAddress> resolve(const std::string& hostName);
};

}  // namespace kv

#endif
