#ifndef KV_HOST_DASHBOARDDIRECTORY_HPP
#define KV_HOST_DASHBOARDDIRECTORY_HPP

#include <string>

namespace kv {

// Where the control API serves its static files from: the home's "ui"
// folder when it exists (a user's own pages win), else the dashboard the
// install put beside the program (<prefix>/share/kelvorin-one/ui, found
// from the executable's own path), else the home's "ui" folder anyway, so
// a node without either answers 404 there as before.
std::string dashboardDirectory(const std::string& homePath);

}  // namespace kv

#endif
