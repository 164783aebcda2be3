// Request bodies through the controller's control routes, against one
// controller on a database in a temporary directory that keeps its state
// between inputs. Whatever a body does, the answer is one of the documented
// statuses with a JSON object in valid UTF-8 without raw control characters,
// and a change the routes accept never makes a member's configuration
// unreadable by the member side.
//
// Input: byte 0 picks the route (modulo 3): create a network, change the
// fixture's network, change the member b12679f8be on it; the rest is the
// body.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "controller/AddressPool.hpp"
#include "controller/NetworkController.hpp"
#include "host/ControllerRoutes.hpp"
#include "tests/support/NetworkFuzzNode.hpp"
#include "wire/NetworkConfig.hpp"

using namespace kv;

namespace {

struct Fixture {
    std::string dir;
    std::unique_ptr<NetworkController> ctl;
    std::unique_ptr<ControllerRoutes> routes;
    Identity self{testsupport::FUZZ_SELF};
    Identity member{Identity(testsupport::FUZZ_MEMBER).toString(false)};
    std::string nwid;

    Fixture() {
        char pattern[] = "/tmp/kv-fuzz-controller-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        dir = pattern;
        ctl.reset(new NetworkController(self, dir + "/controller.db", [] { return testsupport::FUZZ_T0_MS; }));
        routes.reset(new ControllerRoutes(ctl.get(), ""));
        NetworkSettings s;
        s.ipPools = {"10.3.0.0/24"};
        char id[24];
        std::snprintf(id, sizeof(id), "%.16llx", static_cast<unsigned long long>(ctl->createNetwork(s).nwid));
        nwid = id;
    }
    ~Fixture() {
        routes.reset();
        ctl.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Fixture& f = fixture();
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> path = {"controller", "network"};
    const unsigned route = data[0] % 3;
    if (route >= 1) path.push_back(f.nwid);
    if (route == 2) path.insert(path.end(), {"member", "b12679f8be"});
    std::string out, type;
    const unsigned status = f.routes->answer("POST", path, body, out, type);
    if (status != 200 && status != 400 && status != 404 && status != 409) std::abort();
    if (out.empty()) std::abort();
    if (out.empty() || out[0] != '{' || (status != 200 && out.find("\"error\"") == std::string::npos)) std::abort();
    // Valid UTF-8 (so valid JSON) with no raw control character but the
    // final line feed, whatever bytes the body held.
    if (out.back() != '\n' || AddressText::textFault(out.substr(0, out.size() - 1))) std::abort();
    if (status != 200) return 0;
    if (route == 0) {
        // Created networks are removed again so the database stays small.
        const size_t at = out.find("\"nwid\":\"");
        if (at == std::string::npos) std::abort();
        f.ctl->deleteNetwork(std::strtoull(out.c_str() + at + 8, nullptr, 16));
        return 0;
    }
    Dictionary config;
    const int rc = f.ctl->answerConfigRequest(InetAddress(), f.self, f.member, std::strtoull(f.nwid.c_str(), nullptr, 16),
                                              Dictionary(), config);
    if (rc == LOCAL_CONTROLLER_OK) (void)NetworkConfig::fromDictionary(config);  // throws, and so fails, if unreadable
    return 0;
}
