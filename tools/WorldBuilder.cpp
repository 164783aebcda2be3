// Builds and signs World files (the signed list of root servers).
//
//   kvtool_WorldBuilder genid SECRET_OUT PUBLIC_OUT
//       Generates a throwaway identity; writes its text forms (mode 0600 for
//       the secret).
//   kvtool_WorldBuilder make --out FILE --id ID --timestamp MS --signer SECRET
//           [--update-key PUBLIC] --root PUBLIC ENDPOINTS [--root ...]
//       A first World. It is signed with SIGNER's secret, and SIGNER's
//       public key becomes the update-signing key unless --update-key names
//       another identity's public file.
//   kvtool_WorldBuilder update --in OLD --out FILE --timestamp MS --signer SECRET
//           [--update-key PUBLIC] [--root PUBLIC ENDPOINTS ...]
//       The next World of OLD's id: a later timestamp, the given roots (OLD's
//       when none are given), signed with SECRET, which must be OLD's update
//       signing secret. The update-signing key stays unless --update-key.
//   kvtool_WorldBuilder show FILE
//       Prints a World and whether its signature verifies under its own key.
//
// ENDPOINTS is a comma-separated list of socket addresses in the form
// "127.0.0.1/9993" or "::1/9993", or "-" for none.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "core/Utils.hpp"
#include "engine/World.hpp"

using namespace kv;

namespace {

std::string readFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

void writeFile(const std::string& path, const void* data, size_t len, bool secret) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    if (secret) chmod(path.c_str(), 0600);
    const bool ok = std::fwrite(data, 1, len, f) == len;
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

Identity readIdentity(const std::string& path, bool needSecret) {
    const std::string text = trim(readFile(path));
    Identity id;
    if (!id.fromString(text)) throw std::runtime_error(path + ": not an identity");
    if (needSecret && !id.hasPrivateKey()) throw std::runtime_error(path + ": holds no secret key");
    return id;
}

std::vector<InetAddress> parseEndpoints(const std::string& list) {
    std::vector<InetAddress> out;
    if (list == "-") return out;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const InetAddress a = InetAddress::fromString(item);
        if (!a) throw std::runtime_error("bad endpoint: " + item);
        out.push_back(a);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

uint64_t parseNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || !end || *end || text.empty()) throw std::runtime_error(std::string("bad ") + what + ": " + text);
    return v;
}

struct Options {
    std::string in, out, signer, updateKey;
    uint64_t id = 0, timestamp = 0;
    bool haveId = false, haveTimestamp = false;
    std::vector<Root> roots;
};

Options parseOptions(int argc, char** argv, int first) {
    Options o;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--in") o.in = next();
        else if (a == "--out") o.out = next();
        else if (a == "--signer") o.signer = next();
        else if (a == "--update-key") o.updateKey = next();
        else if (a == "--id") o.id = parseNumber(next(), "id"), o.haveId = true;
        else if (a == "--timestamp") o.timestamp = parseNumber(next(), "timestamp"), o.haveTimestamp = true;
        else if (a == "--root") {
            Root r;
            r.identity = readIdentity(next(), false);
            r.identity = withoutPrivateKey(r.identity);
            r.stableEndpoints = parseEndpoints(next());
            o.roots.push_back(std::move(r));
        } else {
            throw std::runtime_error("unknown option " + a);
        }
    }
    return o;
}

World readWorld(const std::string& path) {
    const std::string bytes = readFile(path);
    if (bytes.size() > WORLD_MAX_SERIALIZED_LENGTH) throw std::runtime_error(path + ": too long for a World");
    auto b = std::make_unique<WorldBuffer>(bytes.data(), unsigned(bytes.size()));
    World w;
    const unsigned used = w.deserialize(*b, 0);
    if (used != bytes.size()) throw std::runtime_error(path + ": trailing bytes after the World");
    return w;
}

void writeWorld(const std::string& path, const World& w) {
    auto b = std::make_unique<WorldBuffer>();
    w.serialize(*b, false);
    writeFile(path, b->data(), b->size(), false);
    std::printf("%s: %u bytes, id %.16" PRIx64 ", timestamp %" PRIu64 ", %zu roots\n", path.c_str(), b->size(),
                w.id(), w.timestamp(), w.roots().size());
}

int genid(int argc, char** argv) {
    if (argc != 4) throw std::runtime_error("usage: genid SECRET_OUT PUBLIC_OUT");
    Identity id;
    id.generate();
    const std::string secret = id.toString(true), pub = id.toString(false);
    writeFile(argv[2], secret.data(), secret.size(), true);
    writeFile(argv[3], pub.data(), pub.size(), false);
    std::printf("%s\n", id.address().toString().c_str());
    return 0;
}

int make(int argc, char** argv) {
    const Options o = parseOptions(argc, argv, 2);
    if (o.out.empty() || o.signer.empty() || !o.haveId || !o.haveTimestamp)
        throw std::runtime_error("make needs --out, --id, --timestamp and --signer");
    if (o.id == 0) throw std::runtime_error("a World id must not be 0");
    const Identity signer = readIdentity(o.signer, true);
    const Identity updateKey = o.updateKey.empty() ? signer : readIdentity(o.updateKey, false);
    const World w = World::make(o.id, o.timestamp, updateKey.publicKey(), o.roots, signer);
    writeWorld(o.out, w);
    return 0;
}

int update(int argc, char** argv) {
    const Options o = parseOptions(argc, argv, 2);
    if (o.in.empty() || o.out.empty() || o.signer.empty() || !o.haveTimestamp)
        throw std::runtime_error("update needs --in, --out, --timestamp and --signer");
    const World old = readWorld(o.in);
    if (o.timestamp <= old.timestamp()) throw std::runtime_error("the update's timestamp must be later");
    const Identity signer = readIdentity(o.signer, true);
    if (std::memcmp(signer.publicKey(), old.updateSigningKey(), Crypto25519::PUBLIC_KEY_LEN) != 0)
        throw std::runtime_error("the signer is not the previous World's update-signing identity");
    const uint8_t* key = old.updateSigningKey();
    Identity updateKey;
    if (!o.updateKey.empty()) {
        updateKey = readIdentity(o.updateKey, false);
        key = updateKey.publicKey();
    }
    const World w = World::make(old.id(), o.timestamp, key, o.roots.empty() ? old.roots() : o.roots, signer);
    if (!w.verifySignature(old.updateSigningKey())) throw std::runtime_error("signed update does not verify");
    writeWorld(o.out, w);
    return 0;
}

int show(int argc, char** argv) {
    if (argc != 3) throw std::runtime_error("usage: show FILE");
    const World w = readWorld(argv[2]);
    std::printf("id %.16" PRIx64 "\ntimestamp %" PRIu64 "\nupdateSigningKey %s\nself-signed %s\n", w.id(),
                w.timestamp(), Utils::toHex(w.updateSigningKey(), Crypto25519::PUBLIC_KEY_LEN).c_str(),
                w.verifySignature(w.updateSigningKey()) ? "yes" : "no");
    for (const Root& r : w.roots()) {
        std::printf("root %s\n", r.identity.toString(false).c_str());
        for (const InetAddress& ep : r.stableEndpoints) std::printf("  %s\n", ep.toString().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "genid") return genid(argc, argv);
        if (cmd == "make") return make(argc, argv);
        if (cmd == "update") return update(argc, argv);
        if (cmd == "show") return show(argc, argv);
        std::fprintf(stderr, "usage: %s genid|make|update|show ... (see the source's header)\n", argv[0]);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
