/*
 * Probes the file system afresh on each call and keeps no result, so a folder created later is
 * picked up by the next call.
 */
#include "host/DashboardDirectory.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string executableDirectory() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure gives an empty string, which makes the caller skip the installed folder.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    const std::string path(buf, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string dashboardDirectory(const std::string& homePath) {
    const std::string own = homePath + "/ui";
    if (isDirectory(own)) return own;
    const std::string bin = executableDirectory();
    if (!bin.empty()) {
        const std::string installed = bin + "/../share/kelvorin-one/ui";
        if (isDirectory(installed)) return installed;
    }
    return own;
}

}  // namespace kv
