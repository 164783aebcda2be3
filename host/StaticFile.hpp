#ifndef KV_HOST_STATICFILE_HPP
#define KV_HOST_STATICFILE_HPP

#include <string>

namespace kv {

// Reads one file served from a directory of static files. Only a regular
// file whose resolved path (symbolic links followed) lies inside the
// resolved directory is read, so a link out of the directory serves
// nothing. False, with content unchanged, for anything else or on a read
// error. Any thread.
bool readStaticFile(const std::string& directory, const std::string& name, std::string& content);

}  // namespace kv

#endif
