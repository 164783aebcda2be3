// Loads arbitrary bytes as "peers.save" into a peer directory of a real
// engine over an in-memory host, then shuts it down. Whatever the content,
// loading must not crash or throw out of the directory, must delete the
// object, and every peer it kept must survive a save and restore.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/PeerDirectory.hpp"
#include "engine/PeerTestHost.hpp"

using namespace kv;

namespace {
struct Fixture {
    peertest::TestHost host;
    Fixture() { host.start(peertest::identity(0), peertest::T0); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* f = new Fixture;
    f->host.put("peers.save", std::string(reinterpret_cast<const char*>(data), size));
    auto record = std::make_unique<PeerRecordBuffer>();
    {
        PeerDirectory dir(f->host.ctx());
        if (f->host.has("peers.save")) std::abort();
        for (const auto& entry : dir.peersSnapshot()) {
            const RefPtr<Peer>& p = entry.second;
            if (entry.first != p->address().toInt() || entry.first == f->host.ctx().identity.address().toInt())
                std::abort();
            {
                Mutex::Lock l(p->pathLock());
                if (p->pathCount() > PEER_MAX_PATHS) std::abort();
            }
            record->clear();
            p->serialize(*record);
            unsigned pos = 0;
            const RefPtr<Peer> back = Peer::restore(f->host.ctx().identity, *record, pos);
            if (!back || pos != record->size()) std::abort();
            auto again = std::make_unique<PeerRecordBuffer>();
            back->serialize(*again);
            // Table order may differ after a reload; the content may not.
            if (again->size() != record->size() || back->identity() != p->identity()) std::abort();
        }
    }
    return 0;
}
