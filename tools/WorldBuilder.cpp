// kelvorin-world: makes, updates and shows World files, the signed list of
// root servers that every node loads from "world" in its home directory.
// The usage text below is the user's documentation; keep it complete.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Doubles as a printf format: printUsage hands it straight to fprintf, and each %1$s takes the
// same single argument, the program name. A literal percent sign added here must be written %%,
// and a second argument number needs a matching argument in printUsage.
const char USAGE[] =
    "Usage: %1$s <command> [<options>]\n"
    "\n"
    "Makes the signed list of root servers (a World) for your own deployment.\n"
    "Every node reads it from the file \"world\" in its home directory; a stored\n"
    "World whose id differs from the built-in one is kept, so no rebuild is needed.\n"
    "\n"
    "Commands:\n"
    "  genid SECRET_OUT PUBLIC_OUT\n"
    "      Make a new identity: the World signing key, or a root's identity.\n"
    "      Prints its address. Never overwrites an existing file.\n"
    "  make --out FILE --signer SECRET --root PUBLIC ENDPOINTS [--root ...]\n"
    "       [--id ID] [--timestamp MS] [--update-key PUBLIC] [--force]\n"
    "      Make a first World signed with SECRET. Its public key signs later\n"
    "      updates unless --update-key names another identity. ID is a non-zero\n"
    "      number (random when not given); MS defaults to the current time.\n"
    "      An existing FILE holding a World of another id is not replaced, and\n"
    "      an endpoint without a port is refused, unless --force is given.\n"
    "  update --in OLD --out FILE --signer SECRET [--timestamp MS]\n"
    "       [--update-key PUBLIC] [--root PUBLIC ENDPOINTS ...] [--force]\n"
    "      Make the next World of OLD's id: a later timestamp, the given roots\n"
    "      (OLD's when none are given), signed with OLD's update key. Nodes that\n"
    "      talk to a root holding it adopt it by themselves.\n"
    "  show FILE\n"
    "      Print a World and whether its signature verifies.\n"
    "  help\n"
    "      This text.\n"
    "\n"
    "PUBLIC is an identity file (for example a root's identity.public); SECRET\n"
    "must hold a private key. ENDPOINTS is a comma-separated list of addresses\n"
    "with ports, such as 203.0.113.7/9993,2001:db8::7/9993, or - for none.\n"
    "A World has at most 4 roots with at most 32 endpoints each.\n"
    "\n"
    "Keep the signing secret offline, readable only by you: whoever holds it can\n"
    "replace the roots of every node using this World.\n"
    "\n"
    "Example, two roots:\n"
    "  %1$s genid signer.secret signer.public\n"
    "  %1$s make --out world --signer signer.secret \\\n"
    "      --root rootA/identity.public 203.0.113.7/9993 \\\n"
    "      --root rootB/identity.public 198.51.100.9/9993\n"
    "then copy world into each node's home directory (default /var/lib/kelvorin-one).\n";

void printUsage(FILE* out, const char* argv0) { std::fprintf(out, USAGE, argv0); }

// Wall-clock milliseconds, the unit of World timestamps: 1700000000 s and 250000000 ns give
// 1700000000250. The seconds are widened to 64 bits before the multiplication, which could
// overflow a 32-bit time_t.
uint64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Binary mode and appending by length keep zero bytes and line endings as they are, which a
// serialized World needs. An empty file yields an empty string, not an error.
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

// Truncates an existing file without asking, so genid and make check their paths beforehand.
void writeFile(const std::string& path, const void* data, size_t len, bool secret) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    if (secret) chmod(path.c_str(), 0600);
    const bool ok = std::fwrite(data, 1, len, f) == len;
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after a
    // successful fwrite. fclose stands first in the condition so that the file is closed after a
    // short write too.
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

// Strips the end only, so that a key file saved with a final newline still parses; whitespace in
// front is left for the parser.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// Signers are read with needSecret set, so a public file given by mistake stops here with its path
// in the message. Roots and update keys need only the public half, and either kind of file will
// do.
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

// Base 0 takes the notation from the prefix: "16", "0x10" and "020" all give 16. World ids are
// printed as bare hex digits, so one copied from the output needs 0x in front to be read back.
uint64_t parseNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a leftover value would
    // reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // A non-zero *end means characters were left over, as in "12ms". The empty string leaves *end
    // at zero and needs its own test.
    if (errno || !end || *end || text.empty()) throw std::runtime_error(std::string("bad ") + what + ": " + text);
    return v;
}

struct Options {
    std::string in, out, signer, updateKey;
    uint64_t id = 0, timestamp = 0;
    // Tell an option that was given from its default: "--id 0" must be refused, while a missing
    // --id asks for a random one.
    bool haveId = false, haveTimestamp = false;
    bool force = false;  // replace a different World, take endpoints without a port
    std::vector<Root> roots;
};

// An endpoint without a port would be port 0, which no root listens on.
void checkPorts(const Root& r, const std::string& list, bool force) {
    if (force) return;
    for (const InetAddress& ep : r.stableEndpoints)
        if (ep.port() == 0)
            throw std::runtime_error("endpoint " + ep.toIpString() + " in \"" + list +
                                     "\" has no port; write it as " + ep.toIpString() +
                                     "/9993 (or give --force to keep port 0)");
}

// Works in two passes: the first collects the arguments, the second reads the root files. --force
// therefore also applies to a --root that stands before it on the command line.
Options parseOptions(int argc, char** argv, int first) {
    Options o;
    std::vector<std::pair<std::string, std::string>> roots;  // identity file, endpoints
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. The value is
        // taken as it is, even if it looks like an option.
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
        else if (a == "--force") o.force = true;
        else if (a == "--root") {
            // Taken in a statement of its own because the evaluation order of function arguments
            // is unspecified; two next() calls in one call could swap the file and the endpoints.
            const std::string identity = next();
            roots.emplace_back(identity, next());
        } else {
            throw std::runtime_error("unknown option " + a);
        }
    }
    for (const auto& [identity, endpoints] : roots) {
        Root r;
        // A root may be named by its secret file too; the private half is dropped before the
        // identity goes into a World that is handed to every node.
        r.identity = withoutPrivateKey(readIdentity(identity, false));
        r.stableEndpoints = parseEndpoints(endpoints);
        checkPorts(r, endpoints, o.force);
        o.roots.push_back(std::move(r));
    }
    return o;
}

// Checks the form only, not the signature. The length is tested before the buffer is built, and a
// file with bytes left over after the World is refused rather than cut.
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
    // The id is shown as 16 hex digits without a prefix, the form show prints as well, so the two
    // outputs can be compared directly.
    std::printf("%s: %u bytes, id %.16" PRIx64 ", timestamp %" PRIu64 ", %zu roots\n", path.c_str(), b->size(),
                w.id(), w.timestamp(), w.roots().size());
}

int genid(int argc, char** argv) {
    if (argc != 4) throw std::runtime_error("usage: genid SECRET_OUT PUBLIC_OUT");
    // Both paths are checked before a key is made, so a taken PUBLIC_OUT does not leave a lone
    // secret file behind. lstat also reports a symbolic link whose target is missing, which stat
    // would miss.
    for (int i = 2; i < 4; ++i) {
        struct stat st;
        if (::lstat(argv[i], &st) == 0)
            throw std::runtime_error(std::string(argv[i]) + " already exists; not overwriting it");
    }
    Identity id;
    id.generate();
    const std::string secret = id.toString(true), pub = id.toString(false);
    writeFile(argv[2], secret.data(), secret.size(), true);
    writeFile(argv[3], pub.data(), pub.size(), false);
    std::printf("%s\n", id.address().toString().c_str());
    return 0;
}

// A World already at `path` whose id is not `id` is kept unless forced:
// nodes keep the World they have, so replacing it with a new id strands
// every node that already holds the old one.
void checkReplacing(const std::string& path, uint64_t id, bool force) {
    struct stat st;
    if (force || ::stat(path.c_str(), &st) != 0) return;
    uint64_t old = 0;
    try {
        old = readWorld(path).id();
    } catch (const std::exception&) {
        throw std::runtime_error(path + " exists and is not a World; not replacing it (give --force to replace it)");
    }
    // The same id is let through: make with --id set to that of the existing World replaces it
    // without --force.
    if (old == id) return;
    // Holds the fixed words and two 16-digit ids, 77 characters in all. The path has no such bound
    // and is joined as a std::string below.
    char text[160];
    std::snprintf(text, sizeof(text), " holds World %.16" PRIx64 "; making World %.16" PRIx64 " would replace it",
                  old, id);
    throw std::runtime_error(path + text +
                             " (use update to make its next version, another --out, or --force to replace it)");
}

int make(int argc, char** argv) {
    const Options o = parseOptions(argc, argv, 2);
    if (o.out.empty() || o.signer.empty()) throw std::runtime_error("make needs --out and --signer");
    // Zero is free to mean "not drawn yet" in the loop below because it is refused as an explicit
    // id.
    if (o.haveId && o.id == 0) throw std::runtime_error("a World id must not be 0");
    uint64_t id = o.id;
    while (!o.haveId && id == 0) Utils::getSecureRandom(&id, sizeof(id));
    // Runs before the keys are read and anything is signed. A random id will practically never
    // match the one on disk, so without --id an existing World at --out is refused unless --force
    // is given.
    checkReplacing(o.out, id, o.force);
    const uint64_t timestamp = o.haveTimestamp ? o.timestamp : nowMs();
    const Identity signer = readIdentity(o.signer, true);
    // Only the public key of this identity goes into the World, so its secret can stay elsewhere
    // until the next update.
    const Identity updateKey = o.updateKey.empty() ? signer : readIdentity(o.updateKey, false);
    const World w = World::make(id, timestamp, updateKey.publicKey(), o.roots, signer);
    writeWorld(o.out, w);
    return 0;
}

int update(int argc, char** argv) {
    const Options o = parseOptions(argc, argv, 2);
    if (o.in.empty() || o.out.empty() || o.signer.empty())
        throw std::runtime_error("update needs --in, --out and --signer");
    const World old = readWorld(o.in);
    const uint64_t timestamp = o.haveTimestamp ? o.timestamp : nowMs();
    // Equal is refused as well: after 1700000000000 the earliest valid timestamp is 1700000000001.
    // This also stops an update made on a machine whose clock is behind OLD's timestamp.
    if (timestamp <= old.timestamp()) throw std::runtime_error("the update's timestamp must be later than OLD's");
    const Identity signer = readIdentity(o.signer, true);
    // The update must be signed with the key named in OLD, since that is the key a holder of OLD
    // can check it against.
    if (std::memcmp(signer.publicKey(), old.updateSigningKey(), Crypto25519::PUBLIC_KEY_LEN) != 0)
        throw std::runtime_error("the signer is not the previous World's update-signing identity");
    const uint8_t* key = old.updateSigningKey();
    // Declared outside the if because key may point into it and must stay valid until World::make
    // has run.
    Identity updateKey;
    if (!o.updateKey.empty()) {
        updateKey = readIdentity(o.updateKey, false);
        key = updateKey.publicKey();
    }
    // Roots given on the command line replace OLD's list as a whole; they are not merged, so a
    // root to be kept has to be named again.
    const World w = World::make(old.id(), timestamp, key, o.roots.empty() ? old.roots() : o.roots, signer);
    // Checked against OLD's key, not the one in the new World; with --update-key the two differ.
    if (!w.verifySignature(old.updateSigningKey())) throw std::runtime_error("signed update does not verify");
    writeWorld(o.out, w);
    return 0;
}

int show(int argc, char** argv) {
    if (argc != 3) throw std::runtime_error("usage: show FILE");
    const World w = readWorld(argv[2]);
    // "self-signed" tests the World against its own update key. It says yes for a first World made
    // without --update-key, and no for a valid update that moved to a new key, since the old key
    // signed that one.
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
        // Without a command cmd is empty, so the usage goes to stderr with exit code 1 but no
        // "unknown command" line.
        const std::string cmd = argc > 1 ? argv[1] : "";
        // The handlers get the full argv, so their own arguments start at index 2. They report
        // failure by throwing, which the handler below turns into a message and exit code 1.
        if (cmd == "genid") return genid(argc, argv);
        if (cmd == "make") return make(argc, argv);
        if (cmd == "update") return update(argc, argv);
        if (cmd == "show") return show(argc, argv);
        if (cmd == "help" || cmd == "-h" || cmd == "--help") {
            printUsage(stdout, argv[0]);
            return 0;
        }
        if (!cmd.empty()) std::fprintf(stderr, "%s: unknown command %s\n\n", argv[0], cmd.c_str());
        printUsage(stderr, argv[0]);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        std::fprintf(stderr, "%s: run \"%s help\" for the commands and their options\n", argv[0], argv[0]);
        return 1;
    }
}
