/*
 * Drives the local control API without a network: requests go straight into answerRequest and
 * admitRequest, and the status, body and content type are compared with fixed expectations. A
 * recording backend supplies peers, networks, status and counters, and a temporary directory
 * supplies the static files. The fixture builds both afresh for each of its tests and checks at
 * the end that the query results handed out were given back. The JSON, header and content-type
 * formatters are also called directly and compared byte for byte, so a changed tab or key order
 * shows up. A small reader of the Prometheus text format parses the metrics page into a map of
 * series, and has its own tests for malformed input.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Identity.hpp"
#include "host/ControlApi.hpp"
#include "host/ControllerRoutes.hpp"

namespace kv {
namespace {

// An engine stand-in: lists built in one block like the engine's, counted
// releases, and the network operations recorded.
class FakeBackend : public ControlApiBackend {
public:
    // Tests fill these vectors directly, and each query copies them into a fresh block, so a
    // change made between two requests shows in the second one.
    std::vector<NetworkRecord> networks;
    std::vector<PeerRecord> peers;
    // When false, both list queries return null, which the API has to turn into a 500 instead of
    // an empty list.
    bool listsAvailable = true;
    bool fallback = false;
    // Ids in call order, recorded even when the call changes nothing. Tests use them to prove that
    // a refused request never reached the backend.
    std::vector<uint64_t> joined, left;
    // List blocks handed out and not yet returned. It must be zero again when the fixture is torn
    // down, including after a request that ended in an exception.
    int outstanding = 0;
    std::map<uint64_t, std::string> devices;
    // In order: address, world id, world timestamp, public identity, private identity, online
    // flag. The address prints as "0123456789" and the final 1 makes the node online.
    StatusRecord status = {0x0123456789ULL, 77, 88, "0123456789:0:abcd", "secret", 1};

    void queryStatus(StatusRecord* s) override { *s = status; }
    // The result is the caller's to release through freeQueryResult, and only a non-null result
    // raises the count.
    PeerList* queryPeers() override {
        if (!listsAvailable) return nullptr;
        // One allocation holds the header and the records behind it. For two peers that is
        // sizeof(PeerList) plus twice sizeof(PeerRecord), and one delete frees it all.
        void* block = ::operator new(sizeof(PeerList) + sizeof(PeerRecord) * peers.size());
        PeerList* l = static_cast<PeerList*>(block);
        // The records start directly after the header, since l + 1 points one whole PeerList past
        // the start of the block. The pointer therefore dies with the block and must never be
        // freed by itself.
        l->peers = reinterpret_cast<PeerRecord*>(l + 1);
        l->peerCount = peers.size();
        // With no peers the data pointer of the vector may be null, which memcpy must not be given
        // even for zero bytes.
        if (!peers.empty()) std::memcpy(l->peers, peers.data(), sizeof(PeerRecord) * peers.size());
        ++outstanding;
        return l;
    }
    // Same layout and ownership as queryPeers: a header with its records behind it in one block,
    // released through freeQueryResult.
    NetworkList* queryNetworks() override {
        if (!listsAvailable) return nullptr;
        void* block = ::operator new(sizeof(NetworkList) + sizeof(NetworkRecord) * networks.size());
        NetworkList* l = static_cast<NetworkList*>(block);
        l->networks = reinterpret_cast<NetworkRecord*>(l + 1);
        l->networkCount = networks.size();
        if (!networks.empty()) std::memcpy(l->networks, networks.data(), sizeof(NetworkRecord) * networks.size());
        ++outstanding;
        return l;
    }
    void freeQueryResult(void* r) override {
        // Null was never counted when it was handed out, so it must not lower the count. Deleting
        // null does nothing, so the call below needs no guard.
        if (r) --outstanding;
        ::operator delete(r);
    }
    // Set: the next joins fail with this reason and keep nothing.
    std::string joinFailure;
    // Returns an empty string on success and the reason otherwise. The attempt is recorded before
    // the failure check, so a failed join appears in joined but adds no network.
    std::string joinNetwork(uint64_t nwid) override {
        joined.push_back(nwid);
        if (!joinFailure.empty()) return joinFailure;
        // Joining a network that is already listed succeeds without a second record, so repeating
        // a POST or PUT leaves the list as it was.
        for (const NetworkRecord& n : networks)
            if (n.nwid == nwid) return "";
        // The new record has status 0, which is the value the API prints as
        // REQUESTING_CONFIGURATION.
        networks.push_back(network(nwid, ""));
        return "";
    }
    // The id is recorded whether or not such a network exists. A DELETE answered with 404 must
    // therefore leave this list untouched, which is how the tests see that the API looked the
    // network up first.
    void leaveNetwork(uint64_t nwid) override {
        left.push_back(nwid);
        for (size_t i = 0; i < networks.size(); ++i)
            if (networks[i].nwid == nwid) networks.erase(networks.begin() + long(i));
    }
    // Looking up an unknown id inserts and returns an empty name, so tests only set the devices
    // they care about. portErrorReason works the same way.
    std::string portDeviceName(uint64_t nwid) override { return devices[nwid]; }
    std::map<uint64_t, std::string> portErrors;
    std::string portErrorReason(uint64_t nwid) override { return portErrors[nwid]; }
    bool tcpFallbackActive() override { return fallback; }
    // Value-initialised, so each drop reason and counter starts at zero and a test sets only what
    // it expects to see.
    CounterRecord counters = CounterRecord();
    uint64_t portErrorTotal = 0;
    void queryCounters(CounterRecord* c) override { *c = counters; }
    uint64_t portErrorCount() override { return portErrorTotal; }

    // Builds a joined network with a fixed MAC and MTU. It is static so that the formatter tests
    // can use it without a backend.
    static NetworkRecord network(uint64_t nwid, const char* name) {
        NetworkRecord n;
        // Zeroing comes first because the record is compared through its printed form: counts,
        // flags and addresses not set by a test must read as 0, false or an empty list.
        std::memset(&n, 0, sizeof(n));
        n.nwid = nwid;
        n.mac = 0x32aabbccddeeULL;
        // Copies at most one byte less than the field, and the last byte is still zero from the
        // memset, so a name that is too long is cut but stays terminated.
        std::strncpy(n.name, name, sizeof(n.name) - 1);
        n.mtu = 2800;
        n.enabled = 1;
        return n;
    }
    // Builds a peer without paths or traffic. Role 0 prints as LEAF, 1 as RELAY and 2 as ROOT.
    static PeerRecord peer(uint64_t address, int32_t role) {
        PeerRecord p;
        std::memset(&p, 0, sizeof(p));
        p.address = address;
        // Unlike the other fields, the version parts are not left at zero, because 0 would be an
        // ordinary version number.
        p.versionMajor = p.versionMinor = p.versionRev = -1;
        p.role = role;
        return p;
    }
};

// The query-string cases below spell this token out again, so changing it here means changing
// those paths too. It has 24 letters, and the prefix and one-byte-longer cases have 23 and 25.
const char* TOKEN = "abcdefghijklmnopqrstuvwx";

// Gives each test its own directory, backend and API with one accepted token. Tests prepare
// backend_ and the files, call ask, and then look at the answer and at what the backend recorded.
class ControlApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array rather than a string literal, because mkdtemp overwrites the six X
        // characters with the name it picked.
        char name[] = "/tmp/kv-controlapi-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        ::mkdir((dir_ + "/ui").c_str(), 0755);
        // The API serves static files from the ui subfolder only. The folder above it is left free
        // for files that must not be reachable.
        api_.reset(new ControlApi(backend_, dir_ + "/ui"));
        api_->addAuthToken(TOKEN);
    }
    void TearDown() override {
        // The API goes first, while its backend and directory still exist. Only then is the
        // release count final.
        api_.reset();
        EXPECT_EQ(backend_.outstanding, 0) << "a query result was not released";
        // With an error code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // a request on the next line sees all of its content.
    void writeUi(const std::string& name, const std::string& content) {
        std::ofstream(dir_ + "/ui/" + name, std::ios::binary) << content;
    }

    struct Answer {
        unsigned status;
        std::string body;
        std::string type;
    };
    Answer ask(const std::string& method, const std::string& path, bool withHeader = true,
               const InetAddress& from = InetAddress::fromString("127.0.0.1/5555")) {
        std::map<std::string, std::string> headers;
        if (withHeader) headers["x-kv1-auth"] = TOKEN;
        Answer a;
        // The caller's preset type. Answers that do not set one, such as the 400 for HEAD, keep
        // it, and the expected types in the tables count on that.
        a.type = "text/plain";
        a.status = api_->answerRequest(from, method, path, headers, "", a.body, a.type);
        return a;
    }

    std::string dir_;
    // Declared before api_, which is built on it. Members are destroyed in reverse order, so the
    // API never outlives its backend.
    FakeBackend backend_;
    std::unique_ptr<ControlApi> api_;
};

TEST_F(ControlApiTest, SourceCheckComesBeforeEverythingElse) {
    const struct {
        const char* from;
        unsigned status;
    } cases[] = {
        {"127.0.0.1/1", 200}, {"::1/65535", 200}, {"127.0.0.2/1", 403}, {"10.0.0.1/1", 403},
        {"::ffff:127.0.0.1/1", 403}, {"::2/1", 403},
    };
    // Needed so that "/" gives 200 for the loopback rows. Without the file they would answer 404
    // and the comparison below would not hold.
    writeUi("index.html", "<p>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const InetAddress from = InetAddress::fromString(c.from);
        EXPECT_EQ(ask("GET", "/status", true, from).status, c.status);
        // Even static files and unknown methods are refused from elsewhere.
        const Answer page = ask("GET", "/", false, from);
        EXPECT_EQ(page.status, c.status == 200 ? 200u : 403u);
        if (c.status == 403) {
            EXPECT_EQ(page.body, "{\"error\": \"only loopback clients are served\"}");
            EXPECT_EQ(page.type, "application/json");
            // From the loopback, HEAD gets 400 with plain text. A 403 here shows that the source
            // is checked before the method.
            EXPECT_EQ(ask("HEAD", "/status", true, from).status, 403u);
        }
    }
}

// A request passes if either the header or the auth parameter holds the token, and a wrong value
// in one does not spoil a right value in the other. The comparison covers the whole token, so a
// prefix or an extra byte fails.
TEST_F(ControlApiTest, TokenFromHeaderOrParameterOnly) {
    std::map<std::string, std::string> headers;
    const InetAddress lo = InetAddress::fromString("127.0.0.1/1");
    const struct {
        const char* label;
        const char* header;  // null: none
        const char* path;
        unsigned status;
    } cases[] = {
        {"no token", nullptr, "/status", 401},
        {"header", TOKEN, "/status", 200},
        {"parameter", nullptr, "/status?auth=abcdefghijklmnopqrstuvwx", 200},
        {"wrong header, right parameter", "nope", "/status?auth=abcdefghijklmnopqrstuvwx", 200},
        {"right header, wrong parameter", TOKEN, "/status?auth=nope", 200},
        {"prefix of the token", "abcdefghijklmnopqrstuvw", "/status", 401},
        {"token plus a byte", "abcdefghijklmnopqrstuvwxy", "/status", 401},
        {"empty header", "", "/status?auth=", 401},
        {"later parameter wins", nullptr, "/status?auth=abcdefghijklmnopqrstuvwx&auth=x", 401},
        {"parameter only in the last component", nullptr, "/status/x?auth=abcdefghijklmnopqrstuvwx", 200},
        {"post without token", nullptr, "/network/1", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        headers.clear();
        if (c.header) headers["x-kv1-auth"] = c.header;
        std::string body, type = "text/plain";
        // The label picks the method: only the row called "post without token" is sent as POST.
        // Renaming that label would quietly turn the row into a GET.
        const std::string method = std::strcmp(c.label, "post without token") == 0 ? "POST" : "GET";
        EXPECT_EQ(api_->answerRequest(lo, method, c.path, headers, "", body, type), c.status);
        if (c.status == 401) {
            EXPECT_EQ(body, "{\"error\": \"a valid auth token is required\"}");
        }
    }
    // An empty token is never accepted, even when added.
    api_->addAuthToken("");
    headers.clear();
    std::string body, type;
    EXPECT_EQ(api_->answerRequest(lo, "GET", "/status?auth=", headers, "", body, type), 401u);
}

// Each row is one request against the same backend. The rows that are not GET all end in 400 or
// 404 and change nothing, so the order of the rows does not matter.
TEST_F(ControlApiTest, RoutesAndStatusCodes) {
    backend_.networks.push_back(FakeBackend::network(0x8056c2e21c000001ULL, "one"));
    backend_.peers.push_back(FakeBackend::peer(0x1122334455ULL, 2));
    const struct {
        const char* method;
        const char* path;
        unsigned status;
        const char* type;
    } cases[] = {
        {"GET", "/status", 200, "application/json"},
        {"GET", "/status/extra/more", 200, "application/json"},
        {"GET", "/config", 200, "application/json"},
        {"GET", "/network", 200, "application/json"},
        {"GET", "/network/8056c2e21c000001", 200, "application/json"},
        {"GET", "/network/8056c2e21c000002", 404, "application/json"},
        {"GET", "/network/8056c2e21c000001/x", 404, "application/json"},
        {"GET", "/peer", 200, "application/json"},
        {"GET", "/peer/1122334455", 200, "application/json"},
        {"GET", "/peer/1122334455zz", 200, "application/json"},  // digits then anything
        {"GET", "/peer/1122334456", 404, "application/json"},
        {"GET", "/newIdentity", 200, "text/plain"},
        {"GET", "/nothing", 404, "application/json"},
        {"PUT", "/status", 404, "application/json"},
        {"POST", "/network", 404, "application/json"},
        {"DELETE", "/peer/1122334455", 404, "application/json"},
        {"DELETE", "/network", 404, "application/json"},
        {"HEAD", "/status", 400, "text/plain"},
        {"OPTIONS", "/status", 400, "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Answer a = ask(c.method, c.path);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.type, c.type);
        // Unsupported methods are the exception to the JSON error bodies: they answer with this
        // plain sentence and keep the caller's content type.
        if (std::strcmp(c.method, "HEAD") == 0 || std::strcmp(c.method, "OPTIONS") == 0) {
            EXPECT_EQ(a.body, "Method not supported.");
        }
    }
    EXPECT_EQ(ask("GET", "/config").body, "{}");
    // The returned text must parse as an identity with its private half, and a second request must
    // give another one, so the route really generates and does not return a stored identity.
    Identity fresh;
    const Answer id = ask("GET", "/newIdentity");
    ASSERT_TRUE(fresh.fromString(id.body)) << id.body;
    EXPECT_TRUE(fresh.hasPrivateKey());
    EXPECT_NE(ask("GET", "/newIdentity").body, id.body);
}

// Follows one network through its life: join, repeated join, leave, and a leave that finds
// nothing. POST and PUT both join.
TEST_F(ControlApiTest, JoinAndLeaveThroughTheBackend) {
    const Answer joined = ask("POST", "/network/8056c2e21c000001");
    EXPECT_EQ(joined.status, 200u);
    EXPECT_EQ(joined.type, "application/json");
    // A single network is printed at depth 0, so the brace is the first byte. Inside the list the
    // same object is printed at depth 1 and starts with a tab.
    EXPECT_EQ(joined.body.compare(0, 2, "{\n"), 0);
    EXPECT_NE(joined.body.find("\"status\": \"REQUESTING_CONFIGURATION\""), std::string::npos);
    EXPECT_EQ(joined.body.back(), '\n');
    EXPECT_EQ(ask("PUT", "/network/8056c2e21c000001").status, 200u);
    // Both requests reach the backend. The second adds no record, and so the single DELETE below
    // is enough to make the next one a 404.
    EXPECT_EQ(backend_.joined, (std::vector<uint64_t>{0x8056c2e21c000001ULL, 0x8056c2e21c000001ULL}));

    const Answer gone = ask("DELETE", "/network/8056c2e21c000001");
    EXPECT_EQ(gone.status, 200u);
    EXPECT_EQ(gone.body, "true");
    EXPECT_EQ(gone.type, "application/json");
    EXPECT_EQ(ask("DELETE", "/network/8056c2e21c000001").status, 404u);
    // Still one entry after two DELETE requests: the second was answered from the network list
    // without calling leaveNetwork.
    EXPECT_EQ(backend_.left, std::vector<uint64_t>{0x8056c2e21c000001ULL});
    EXPECT_EQ(ask("DELETE", "/network/8056c2e21c000001/extra").status, 404u);
    EXPECT_EQ(backend_.left.size(), 1u);
}

// A port that could not be made says why beside its number, in the list
// and alone; the text is escaped and cut to its bound, so no reason can
// break the object or overflow its buffer.
TEST_F(ControlApiTest, PortErrorReasonBesideTheNumber) {
    NetworkRecord failed = FakeBackend::network(0x8056c2e21c000001ULL, "");
    // Status 4 is printed as PORT_ERROR. The number and the text come by separate ways: portError
    // is in the record, the reason is asked from the backend by network id.
    failed.status = 4;
    failed.portError = -999;
    backend_.networks.push_back(failed);
    backend_.networks.push_back(FakeBackend::network(0x8056c2e21c000002ULL, ""));
    backend_.portErrors[0x8056c2e21c000001ULL] = "unable to bind to /tmp/.kvnc_8056c2e21c000001: \"in use\"";
    const std::string one = ask("GET", "/network/8056c2e21c000001").body;
    // The reason must follow its number directly. Slashes are expected as \/ and quotes as \", as
    // elsewhere in this JSON.
    EXPECT_NE(one.find("\"portError\": -999,\n\t\"portErrorReason\": \"unable to bind to \\/tmp\\/.kvnc_8056c2e21c000001: "
                       "\\\"in use\\\"\",\n"),
              std::string::npos)
        << one;
    const std::string list = ask("GET", "/network").body;
    EXPECT_NE(list.find("\"portErrorReason\": \"unable to bind"), std::string::npos) << list;
    // The second network has no stored reason, so its key is still present with an empty string
    // and readers can rely on it.
    EXPECT_NE(list.find("\"portErrorReason\": \"\""), std::string::npos) << list;

    // Line feeds are the telling input because each one doubles when escaped.
    backend_.portErrors[0x8056c2e21c000001ULL] = std::string(5000, '\n');
    const std::string cut = ask("GET", "/network/8056c2e21c000001").body;
    const std::string escaped = "\\n";
    std::string expected;
    // The bound counts bytes of the reason before escaping, so the expected text is twice that
    // long. As the quotes are matched on both sides, one pair too many or too few fails, and so
    // does a cut through the middle of an escape.
    for (unsigned i = 0; i < ControlApi::PORT_ERROR_REASON_MAX_BYTES; ++i) expected += escaped;
    EXPECT_NE(cut.find("\"portErrorReason\": \"" + expected + "\",\n"), std::string::npos) << cut.size();
}

// A list the engine cannot give is an internal error, not a 404: the API cannot know whether the
// network or peer exists. Joining and leaving need the list as well.
TEST_F(ControlApiTest, UnavailableListsGive500) {
    backend_.listsAvailable = false;
    for (const char* path : {"/network", "/network/1", "/peer", "/peer/1"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ask("GET", path).status, 500u);
    }
    EXPECT_EQ(ask("POST", "/network/1").status, 500u);
    EXPECT_EQ(ask("DELETE", "/network/1").status, 500u);
    EXPECT_EQ(ask("DELETE", "/network/1/2").status, 500u);  // the list is asked for first
}

// An empty list still has its line breaks. With two entries the lists differ in their separators,
// and that layout is held fixed here.
TEST_F(ControlApiTest, EmptyListsAndListSeparators) {
    EXPECT_EQ(ask("GET", "/network").body, "[\n\n]\n");
    EXPECT_EQ(ask("GET", "/peer").body, "[\n\n]\n");
    backend_.networks.push_back(FakeBackend::network(1, "a"));
    backend_.networks.push_back(FakeBackend::network(2, "b"));
    backend_.peers.push_back(FakeBackend::peer(1, 0));
    backend_.peers.push_back(FakeBackend::peer(2, 0));
    const std::string networks = ask("GET", "/network").body;
    const std::string peers = ask("GET", "/peer").body;
    EXPECT_EQ(networks.compare(0, 4, "[\n\t{"), 0);
    // Network objects bring their own leading tab, so a bare comma separates them. Peers, one line
    // below, are separated by a comma and a line feed.
    EXPECT_NE(networks.find("\n\t},\t{\n"), std::string::npos) << networks;
    EXPECT_NE(peers.find("\n\t},\n\t{\n"), std::string::npos) << peers;
    EXPECT_EQ(networks.substr(networks.size() - 5), "\t}\n]\n");
}

// The callback wraps the complete JSON text, including its final line feed, and the type changes
// to JavaScript.
TEST_F(ControlApiTest, Jsonp) {
    const Answer wrapped = ask("GET", "/status?jsonp=cb");
    EXPECT_EQ(wrapped.type, "application/javascript");
    // Guards the arithmetic below: "cb(" takes three bytes and ");" two, so a shorter body would
    // make size() - 5 wrap around.
    ASSERT_GT(wrapped.body.size(), 5u);
    EXPECT_EQ(wrapped.body.compare(0, 4, "cb({"), 0);
    EXPECT_EQ(wrapped.body.substr(wrapped.body.size() - 2), ");");
    const std::string inner = wrapped.body.substr(3, wrapped.body.size() - 5);
    EXPECT_EQ(inner.compare(0, 2, "{\n"), 0);
    EXPECT_EQ(inner.back(), '\n');
    EXPECT_NE(inner.find("\"address\": \"0123456789\""), std::string::npos);
    // Not JSON, or not authorized: unchanged.
    EXPECT_NE(ask("GET", "/newIdentity?jsonp=cb").body.compare(0, 3, "cb("), 0);
    // The 401 must stay as it is, so a page that loads the address as a script does not get a
    // callable answer.
    EXPECT_EQ(ask("GET", "/status?jsonp=cb", false).status, 401u);
    EXPECT_EQ(ask("GET", "/status?jsonp=cb", false).body, "{\"error\": \"a valid auth token is required\"}");
    // An empty JSON body: the value and "(null);".
    EXPECT_EQ(ask("GET", "/config?jsonp=f").body, "f({});");
}

// A GET for a single name with an extension is served without a token. A path of another shape is
// an API route and needs one, so 401 in this table means the path was not taken for a file, and
// 404 that it was but nothing could be served.
TEST_F(ControlApiTest, StaticFilesNeedNoTokenAndStayInsideTheDirectory) {
    writeUi("index.html", "<html>");
    writeUi("app.js", "x=1");
    writeUi("a.weird", "bin");
    writeUi("UPPER.HTML", "up");
    ::mkdir((dir_ + "/secret").c_str(), 0755);
    std::ofstream(dir_ + "/secret/key.txt") << "private";
    std::ofstream(dir_ + "/top.txt") << "outside";
    // The type and body columns are compared for the 200 rows only. For the others, the beginning
    // of a JSON error body is enough.
    const struct {
        const char* path;
        unsigned status;
        const char* type;
        const char* body;
    } cases[] = {
        {"/", 200, "text/html", "<html>"},
        {"/index.html", 200, "text/html", "<html>"},
        {"/index.html?auth=x", 200, "text/html", "<html>"},
        {"/app.js", 200, "application/javascript", "x=1"},
        {"/a.weird", 200, "application/octet-stream", "bin"},
        {"/UPPER.HTML", 200, "application/octet-stream", "up"},
        {"/missing.css", 404, "text/css", ""},
        {"/../top.txt", 401, "text/plain", ""},  // two components: not a static file
        {"/..", 401, "text/plain", ""},
        {"/.../top.txt", 401, "text/plain", ""},
        {"/..%2ftop.txt", 404, "text/plain", ""},  // not decoded: a name that is not there
        {"/%2e%2e/top.txt", 401, "text/plain", ""},
        {"//secret/key.txt", 401, "text/plain", ""},
        {"/x.", 401, "text/plain", ""},  // a lone "." is no extension
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Answer a = ask("GET", c.path, false);
        EXPECT_EQ(a.status, c.status);
        if (a.status == 200) {
            EXPECT_EQ(a.type, c.type);
            EXPECT_EQ(a.body, c.body);
        } else {
            EXPECT_EQ(a.body.compare(0, 11, "{\"error\": \""), 0) << a.body;
        }
    }

    // Links are followed only while they stay inside the directory, and
    // only regular files are served.
    ::symlink("../top.txt", (dir_ + "/ui/out.txt").c_str());
    ::symlink((dir_ + "/secret/key.txt").c_str(), (dir_ + "/ui/abs.txt").c_str());
    ::symlink("app.js", (dir_ + "/ui/alias.js").c_str());
    ::symlink("../ui/app.js", (dir_ + "/ui/roundabout.js").c_str());
    // A sibling folder whose name is as long as "ui": only the whole
    // prefix, not the separator after it, tells it apart.
    ::mkdir((dir_ + "/up").c_str(), 0755);
    std::ofstream(dir_ + "/up/near.txt") << "private";
    ::symlink("../up/near.txt", (dir_ + "/ui/sibling.txt").c_str());
    ::mkdir((dir_ + "/ui/folder.d").c_str(), 0755);
    ::mkfifo((dir_ + "/ui/pipe.txt").c_str(), 0644);
    // What counts is where a link ends. alias.js stays in the directory, and roundabout.js leaves
    // it and comes back, so both are served; out.txt, abs.txt and sibling.txt end outside and give
    // 404. The pipe has no writer, so an ordinary blocking open for reading would hang the test:
    // the file type has to be known before that.
    const struct {
        const char* path;
        unsigned status;
        const char* body;
    } links[] = {
        {"/out.txt", 404, nullptr},       {"/abs.txt", 404, nullptr},      {"/alias.js", 200, "x=1"},
        {"/roundabout.js", 200, "x=1"}, {"/folder.d", 404, nullptr},     {"/pipe.txt", 404, nullptr},
        {"/sibling.txt", 404, nullptr},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.path);
        const Answer a = ask("GET", l.path, false);
        EXPECT_EQ(a.status, l.status);
        // A null body marks a refused link. For those, only the absence of the outside text is
        // checked below.
        if (l.body) {
            EXPECT_EQ(a.body, l.body);
        }
        EXPECT_EQ(a.body.find("private"), std::string::npos);
        EXPECT_EQ(a.body.find("outside"), std::string::npos);
    }
    ControlApi noStatic(backend_, "");
    std::string body, type = "text/plain";
    EXPECT_EQ(noStatic.answerRequest(InetAddress::fromString("127.0.0.1/1"), "GET", "/", {}, "", body, type), 404u);
}

// Only the text after the last dot decides, so a.html.txt is plain text. The match is
// case-sensitive, and an extension that is not listed, such as jpeg beside jpg, falls back to
// application/octet-stream.
TEST(ControlApiFormatTest, ContentTypes) {
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.html", "text/html"}, {"a.js", "application/javascript"}, {"a.jsx", "text/jsx"},
        {"a.json", "application/json"}, {"a.css", "text/css"}, {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"}, {"a.gif", "image/gif"}, {"a.txt", "text/plain"},
        {"a.xml", "text/xml"}, {"a.svg", "image/svg+xml"}, {"a.jpeg", "application/octet-stream"},
        {"a.tar.gz", "application/octet-stream"}, {"a.html.txt", "text/plain"}, {"a.Html", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(ControlApi::contentTypeFor(c.name), c.type);
    }
}

// The fourth argument keeps the connection open; when false, a Connection: close header is added.
// The fifth marks an answer without a body.
TEST(ControlApiFormatTest, ResponseHeadersReasonsAndHead) {
    EXPECT_EQ(ControlApi::formatResponse(200, "application/json", "{}", true, false),
              "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nContent-Type: application/json\r\n"
              "Content-Length: 2\r\n\r\n{}");
    // Content-Length still says 21, the length of the sentence, although the body is left out.
    // That is what HTTP allows for an answer to HEAD.
    EXPECT_EQ(ControlApi::formatResponse(400, "text/plain", "Method not supported.", false, true),
              "HTTP/1.1 400 Bad Request\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nContent-Type: text/plain\r\n"
              "Content-Length: 21\r\nConnection: close\r\n\r\n");
    // A busy controller (a stalled database, a full queue) says when to ask again.
    EXPECT_EQ(ControlApi::formatResponse(503, "application/json", "{}", true, false),
              "HTTP/1.1 503 Service Unavailable\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
              "Content-Type: application/json\r\nContent-Length: 2\r\nRetry-After: 1\r\n\r\n{}");
    // Codes without an entry get the phrase "Error", so the status line always has a reason text.
    const struct {
        unsigned status;
        const char* phrase;
    } reasons[] = {{200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
                   {404, "Not Found"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
                   {503, "Service Unavailable"}, {302, "Error"}, {0, "Error"}};
    for (const auto& r : reasons) {
        SCOPED_TRACE(r.status);
        EXPECT_STREQ(ControlApi::reasonPhrase(r.status), r.phrase);
    }
    // The code is padded to three digits, so 7 becomes 007. The 19 compared bytes reach through
    // the carriage return, which shows that nothing follows the phrase.
    EXPECT_EQ(ControlApi::formatResponse(7, "x", "", true, false).compare(0, 19, "HTTP/1.1 007 Error\r"), 0);
}

// Strings with control characters are built with an explicit length, since a zero byte would
// otherwise end them early. The slash is escaped too, while 0x7f and the two bytes of a UTF-8
// letter pass unchanged.
TEST(ControlApiFormatTest, EscaperTouchesOnlyItsCharacters) {
    EXPECT_EQ(ControlApi::jsonEscape(std::string("a\"b/c\\d\be\tf\ng\fh\ri\x01j\x7f\xc3\xa9", 22)),
              std::string("a\\\"b\\/c\\\\d\\be\\tf\\ng\\fh\\ri\\u0001j\x7f\xc3\xa9"));
    // Every other control character too, or the text would not be JSON.
    EXPECT_EQ(ControlApi::jsonEscape(std::string("\0\x07\x1b\x1f ", 5)), "\\u0000\\u0007\\u001b\\u001f ");
    EXPECT_EQ(ControlApi::jsonEscape(""), "");
}

// The address is padded to ten hex digits, so 0xabc becomes 0000000abc. The private identity "sec"
// must not appear anywhere in the object. The version is not an argument, so this text has to
// follow when the version changes.
TEST(ControlApiFormatTest, StatusObjectExactly) {
    const StatusRecord s = {0xabcULL, 1, 2, "pub", "sec", 0};
    EXPECT_EQ(ControlApi::statusJson(s, true, 1234),
              "{\n\t\"address\": \"0000000abc\",\n\t\"publicIdentity\": \"pub\",\n\t\"worldId\": 1,\n"
              "\t\"worldTimestamp\": 2,\n\t\"online\": false,\n\t\"tcpFallbackActive\": true,\n"
              "\t\"versionMajor\": 1,\n\t\"versionMinor\": 1,\n\t\"versionRev\": 0,\n\t\"version\": \"1.1.0\",\n"
              "\t\"clock\": 1234,\n\t\"cluster\": null\n}\n");
}

// Depth 1 means one tab before the braces and two before the keys, with no line feed at the end,
// because the list adds its own.
TEST(ControlApiFormatTest, NetworkObjectExactlyAtDepthOne) {
    NetworkRecord n = FakeBackend::network(0x8056c2e21c000001ULL, "a\"b/c");
    n.mac = 0x0102030405a6ULL;
    n.status = 1;
    n.type = 1;
    // The flag is a number in the record, and each value other than zero has to print as true, not
    // as the number itself.
    n.bridge = 5;
    n.portError = -999;
    n.netconfRevision = 42;
    n.multicastSubscriptionCount = 2;
    // A group prints as the MAC, an escaped slash and eight hex digits, so 0x0a000001 gives
    // 0a000001 and 0 gives 00000000.
    n.multicastSubscriptions[0] = {0xffffffffffffULL, 0x0a000001};
    n.multicastSubscriptions[1] = {0x333300000001ULL, 0};
    n.assignedAddressCount = 2;
    n.assignedAddresses[0] = InetAddress::fromString("10.1.2.3/24").asSockaddrStorage();
    n.assignedAddresses[1] = InetAddress::fromString("fd00::1/64").asSockaddrStorage();
    n.framesIn = 1;
    n.bytesIn = 2;
    n.framesOut = 3;
    // The largest 64-bit value, which would print as -1 if the counter were formatted as signed.
    n.bytesOut = 18446744073709551615ULL;
    EXPECT_EQ(ControlApi::networkJson(n, 1, "kv/0"),
              "\t{\n\t\t\"nwid\": \"8056c2e21c000001\",\n\t\t\"mac\": \"01:02:03:04:05:a6\",\n"
              "\t\t\"name\": \"a\\\"b\\/c\",\n\t\t\"status\": \"OK\",\n\t\t\"type\": \"PUBLIC\",\n"
              "\t\t\"mtu\": 2800,\n\t\t\"dhcp\": false,\n\t\t\"bridge\": true,\n\t\t\"broadcastEnabled\": false,\n"
              "\t\t\"portError\": -999,\n\t\t\"portErrorReason\": \"\",\n\t\t\"netconfRevision\": 42,\n"
              "\t\t\"multicastSubscriptions\": [\"ff:ff:ff:ff:ff:ff\\/0a000001\",\"33:33:00:00:00:01\\/00000000\"],\n"
              "\t\t\"assignedAddresses\": [\"10.1.2.3\\/24\",\"fd00:0000:0000:0000:0000:0000:0000:0001\\/64\"],\n\t\t\"portDeviceName\": \"kv\\/0\",\n"
              "\t\t\"framesIn\": 1,\n\t\t\"bytesIn\": 2,\n\t\t\"framesOut\": 3,\n"
              "\t\t\"bytesOut\": 18446744073709551615\n\t}");
    // Numbers outside the known range, such as status 6 or type 2 and -1, print as an empty
    // string, and the key stays. The same record is reused, with only these two fields changing.
    const struct {
        int32_t status, type;
        const char *statusText, *typeText;
    } texts[] = {{0, 0, "REQUESTING_CONFIGURATION", "PRIVATE"}, {2, 1, "ACCESS_DENIED", "PUBLIC"},
                 {3, 2, "NOT_FOUND", ""}, {4, -1, "PORT_ERROR", ""}, {5, 0, "CLIENT_TOO_OLD", "PRIVATE"},
                 {6, 0, "", "PRIVATE"}};
    for (const auto& t : texts) {
        SCOPED_TRACE(t.status);
        n.status = t.status;
        n.type = t.type;
        const std::string j = ControlApi::networkJson(n, 0, "");
        EXPECT_NE(j.find(std::string("\"status\": \"") + t.statusText + "\","), std::string::npos);
        EXPECT_NE(j.find(std::string("\"type\": \"") + t.typeText + "\","), std::string::npos);
    }
}

// The second path sets nothing but its address, so it shows the defaults: zero times and false
// flags. IPv6 addresses are written out in full, without the short :: form. Unlike the status
// object, a peer has no final line feed.
TEST(ControlApiFormatTest, PeerAndPathObjectsExactly) {
    PeerRecord p = FakeBackend::peer(0x1122334455ULL, 2);
    p.versionMajor = 1;
    p.versionMinor = 1;
    p.versionRev = 0;
    p.latency = 7;
    p.lastUnicastFrame = 11;
    p.pathCount = 2;
    p.paths[0].address = InetAddress::fromString("127.0.0.1/9993").asSockaddrStorage();
    p.paths[0].lastSend = 5;
    p.paths[0].lastReceive = 6;
    p.paths[0].active = 1;
    p.paths[0].preferred = 1;
    p.paths[1].address = InetAddress::fromString("::1/9994").asSockaddrStorage();
    p.packetsIn = 4;
    p.bytesIn = 500;
    p.packetsOut = 6;
    p.bytesOut = 700;
    EXPECT_EQ(ControlApi::peerJson(p, 0),
              "{\n\t\"address\": \"1122334455\",\n\t\"lastUnicastFrame\": 11,\n\t\"lastMulticastFrame\": 0,\n"
              "\t\"versionMajor\": 1,\n\t\"versionMinor\": 1,\n\t\"versionRev\": 0,\n\t\"version\": \"1.1.0\",\n"
              "\t\"latency\": 7,\n\t\"role\": \"ROOT\",\n\t\"paths\": [{\n\t\t\"address\": \"127.0.0.1\\/9993\",\n"
              "\t\t\"lastSend\": 5,\n\t\t\"lastReceive\": 6,\n\t\t\"active\": true,\n\t\t\"preferred\": true\n\t},{\n"
              "\t\t\"address\": \"0000:0000:0000:0000:0000:0000:0000:0001\\/9994\",\n\t\t\"lastSend\": 0,\n\t\t\"lastReceive\": 0,\n\t\t\"active\": false,\n"
              "\t\t\"preferred\": false\n\t}],\n\t\"packetsIn\": 4,\n\t\"bytesIn\": 500,\n"
              "\t\"packetsOut\": 6,\n\t\"bytesOut\": 700\n}");
    // Only 0 to 2 have names. Other roles, negative ones included, give an empty string instead of
    // reading past a table.
    const struct {
        int32_t role;
        const char* text;
    } roles[] = {{0, "LEAF"}, {1, "RELAY"}, {2, "ROOT"}, {3, ""}, {-1, ""}};
    for (const auto& r : roles) {
        SCOPED_TRACE(r.role);
        p.role = r.role;
        EXPECT_NE(ControlApi::peerJson(p, 0).find(std::string("\"role\": \"") + r.text + "\""), std::string::npos);
    }
}

// Objects are rendered up to depth 31, and at 32 the formatters return an empty string. Peers,
// paths and networks share this limit.
TEST(ControlApiFormatTest, DepthLimitAndBufferSizes) {
    PeerRecord p = FakeBackend::peer(1, 0);
    p.pathCount = 1;
    p.paths[0].address = InetAddress::fromString("127.0.0.1/1").asSockaddrStorage();
    EXPECT_EQ(ControlApi::peerJson(p, 32), "");
    EXPECT_EQ(ControlApi::pathJson(p.paths[0], 32), "");
    EXPECT_NE(ControlApi::pathJson(p.paths[0], 31), "");
    // At depth 31 the paths would be at 32: the list is empty.
    const std::string deep = ControlApi::peerJson(p, 31);
    EXPECT_NE(deep.find("\"paths\": []"), std::string::npos);
    EXPECT_EQ(ControlApi::networkJson(FakeBackend::network(1, ""), 32, ""), "");

    // A network object past its 4,096-byte buffer throws, which the
    // request turns into a 500.
    NetworkRecord big = FakeBackend::network(1, "");
    big.multicastSubscriptionCount = 200;  // 29 bytes each
    EXPECT_THROW(ControlApi::networkJson(big, 0, ""), std::length_error);
    // At 29 bytes each, 100 groups take about 2,900 bytes and leave room for the other keys, while
    // 200 take 5,800 and cannot fit in 4,096.
    big.multicastSubscriptionCount = 100;
    EXPECT_NO_THROW(ControlApi::networkJson(big, 0, ""));
    // A status object with a very long identity text overflows its 8,194 bytes.
    const std::string longText(8200, 'x');
    const StatusRecord s = {1, 0, 0, longText.c_str(), "", 0};
    EXPECT_THROW(ControlApi::statusJson(s, false, 0), std::length_error);
}

// withUptime works on the finished text: it drops the final three bytes, a line feed, the brace
// and a line feed, adds the key and closes the object again. It therefore depends on statusJson
// ending in just that way.
TEST(ControlApiFormatTest, UptimeIsTheLastStatusKey) {
    const StatusRecord s = {0xabcULL, 1, 2, "pub", "sec", 0};
    const std::string object = ControlApi::statusJson(s, false, 5000);
    // The normal case is clock minus start: 5000 - 1000 gives 4000. A start of 0 gives 0, and so
    // does a start after the clock, where an unsigned subtraction would wrap to a huge number.
    const struct {
        uint64_t started, clock;
        const char* uptime;
    } cases[] = {{1000, 5000, "4000"}, {0, 5000, "0"}, {6000, 5000, "0"}, {5000, 5000, "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.started);
        EXPECT_EQ(ControlApi::withUptime(object, c.started, c.clock),
                  object.substr(0, object.size() - 3) + ",\n\t\"uptime\": " + c.uptime + "\n}\n");
    }
}

// The exception leaves answerRequest, so the code that calls it has to catch it and make the 500.
// The network list is held at that moment and must be given back while the exception passes
// through.
TEST_F(ControlApiTest, ObjectTooLargeForItsBufferMakesTheRequestFail) {
    NetworkRecord big = FakeBackend::network(7, "");
    big.multicastSubscriptionCount = 200;
    backend_.networks.push_back(big);
    EXPECT_THROW(ask("GET", "/network/7"), std::length_error);
    // The list was still released (checked in TearDown).
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The whole component has to be hex digits: no prefix, sign, space or percent escape. The fifth
// entry has 17 digits, and the sixth has 16 characters with a g at the end. Peer addresses are
// read more loosely, since digits followed by other text are accepted there.
TEST_F(ControlApiTest, NetworkIdsAreOneToSixteenHexDigits) {
    backend_.networks.push_back(FakeBackend::network(1, "one"));
    const char* bad[] = {"x", "0x1", "-1", "+1", "8056c2e21c0000011", "8056c2e21c00000g", "1 ", "%31"};
    for (const char* id : bad) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            SCOPED_TRACE(std::string(method) + " " + id);
            const Answer a = ask(method, std::string("/network/") + id);
            EXPECT_EQ(a.status, 400u);
            EXPECT_EQ(a.body, "{\"error\": \"a network id is 1 to 16 hex digits\"}");
            EXPECT_EQ(a.type, "application/json");
        }
    }
    // The refusals came before the backend was called, for the joining and the leaving methods
    // alike.
    EXPECT_TRUE(backend_.joined.empty());
    EXPECT_TRUE(backend_.left.empty());
    // Short and upper-case ids name the network they spell.
    EXPECT_EQ(ask("GET", "/network/1").status, 200u);
    // Leading zeros do not matter, because the id is compared as a number: both spellings find
    // network 1.
    EXPECT_EQ(ask("GET", "/network/0000000000000001").status, 200u);
    EXPECT_EQ(ask("POST", "/network/8056C2E21C000001").status, 200u);
    EXPECT_EQ(backend_.joined, std::vector<uint64_t>{0x8056c2e21c000001ULL});
}

// The backend's reason is passed on in the error body, with its slash escaped like other JSON
// text. The network must not be listed after the failure, which the final 404 shows.
TEST_F(ControlApiTest, AJoinThatWasNotStoredAnswers500WithTheReason) {
    backend_.joinFailure = "unable to store the network: networks.d/0000000000000007.conf: No space left on device";
    const Answer a = ask("POST", "/network/7");
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.type, "application/json");
    EXPECT_EQ(a.body, "{\"error\": \"unable to store the network: networks.d\\/0000000000000007.conf: No space "
                      "left on device\"}");
    EXPECT_EQ(ask("GET", "/network/7").status, 404u);
}

// Covers the refusal by source, the missing token, unknown routes, missing networks and missing
// files. A client can then parse each of these answers the same way, and the body has to close
// properly as well as open.
TEST_F(ControlApiTest, EveryErrorAnswerCarriesAJsonBody) {
    backend_.networks.push_back(FakeBackend::network(1, "one"));
    const struct {
        const char* method;
        const char* path;
        bool withToken;
        const char* from;
        unsigned status;
    } cases[] = {
        {"GET", "/status", false, "127.0.0.1/1", 401},   {"GET", "/status", true, "10.1.1.1/1", 403},
        {"GET", "/nothing", true, "127.0.0.1/1", 404},   {"GET", "/network/2", true, "127.0.0.1/1", 404},
        {"DELETE", "/network/2", true, "127.0.0.1/1", 404}, {"POST", "/peer/1", true, "127.0.0.1/1", 404},
        {"GET", "/missing.html", false, "127.0.0.1/1", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.from);
        const Answer a = ask(c.method, c.path, c.withToken, InetAddress::fromString(c.from));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.type, "application/json");
        EXPECT_EQ(a.body.compare(0, 11, "{\"error\": \""), 0) << a.body;
        EXPECT_EQ(a.body.substr(a.body.size() - 2), "\"}") << a.body;
    }
    backend_.listsAvailable = false;
    // The client is only told that something failed inside, not which query it was.
    EXPECT_EQ(ask("GET", "/network").body, "{\"error\": \"internal error\"}");
}

// admitRequest decides from the source, method, path and headers. Status 0 lets the request go on,
// and maxBodyBytes then says how much body may be read: 4,096 for POST or PUT on a network, and 0
// in the other rows. A refused request never gets a body allowance.
TEST_F(ControlApiTest, AdmissionFromTheHeadAlone) {
    const struct {
        const char* label;
        const char* from;
        const char* method;
        const char* path;
        bool withToken;
        unsigned status;
        uint64_t maxBody;
    } cases[] = {
        {"elsewhere", "10.0.0.1/1", "POST", "/network/1", true, 403, 0},
        {"no token", "127.0.0.1/1", "POST", "/network/1", false, 401, 0},
        {"no token, query", "127.0.0.1/1", "GET", "/status?auth=wrong", false, 401, 0},
        {"token in the query", "127.0.0.1/1", "PUT", "/network/1?auth=abcdefghijklmnopqrstuvwx", false, 0, 4096},
        {"join takes its settings", "::1/1", "POST", "/network/1", true, 0, 4096},
        {"leave takes no body", "127.0.0.1/1", "DELETE", "/network/1", true, 0, 0},
        {"status takes no body", "127.0.0.1/1", "GET", "/status", true, 0, 0},
        {"unknown route takes no body", "127.0.0.1/1", "PUT", "/config", true, 0, 0},
        {"static file, no token", "127.0.0.1/1", "GET", "/index.html", false, 0, 0},
        {"static file name, POST", "127.0.0.1/1", "POST", "/index.html", false, 401, 0},
        {"other methods are answered in turn", "127.0.0.1/1", "OPTIONS", "/status", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, std::string> headers;
        if (c.withToken) headers["x-kv1-auth"] = TOKEN;
        const ControlApi::Admission a = api_->admitRequest(InetAddress::fromString(c.from), c.method, c.path, headers);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.maxBodyBytes, c.maxBody);
        // The message is empty exactly when the request was admitted, so a refusal always has a
        // text to send.
        EXPECT_EQ(a.message.empty(), c.status == 0);
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST_F(ControlApiTest, JsonpWrapsOnlyAuthorizedAnswers) {
    // A static JSON file needs no token; wrapping it would hand its content
    // to any web page that loads it as a script.
    writeUi("data.json", "{\"x\": 1}");
    // The callback is ignored without a token, and the file arrives unchanged and with its own
    // type.
    const Answer open = ask("GET", "/data.json?jsonp=cb", false);
    EXPECT_EQ(open.status, 200u);
    EXPECT_EQ(open.body, "{\"x\": 1}");
    EXPECT_EQ(open.type, "application/json");
    // The same file with the token is wrapped, so it is the token and not the kind of route that
    // decides.
    const Answer authorized = ask("GET", "/data.json?jsonp=cb", true);
    EXPECT_EQ(authorized.body, "cb({\"x\": 1});");
}

}  // namespace
}  // namespace kv


namespace kv {
namespace {

// A web page on another site can make the browser reach the loopback port
// by rebinding its own name, but the browser then sends that name as Host.
TEST_F(ControlApiTest, HostHeaderMustNameTheLoopback) {
    // Lets "/" answer 200 for the admitted rows, so a 403 can only come from the Host check.
    writeUi("index.html", "<p>");
    const struct {
        const char* host;  // null: no Host header
        bool admitted;
    } cases[] = {
        {nullptr, true},          {"localhost", true},           {"LocalHost:9993", true},
        {"localhost.:1", true},   {"127.0.0.1", true},           {"127.0.0.1:9993", true},
        {"127.1.2.3:80", true},   {"[::1]", true},               {"[::1]:9993", true},
        {"evil.example", false},  {"evil.example:9993", false},  {"localhost.evil.example", false},
        {"127.0.0.1.evil", false}, {"128.0.0.1", false},         {"127.0.0.256", false},
        {"127.0.0", false},       {"[::2]:9993", false},         {"[::1]x", false},
        {"localhost:x", false},   {"", false},                   {"0x7f.0.0.1", false},
        {"[::1", false},          {"127.0.0.1:9993:1", false},   {"1270.0.0.1", false},
    };
    const InetAddress lo = InetAddress::fromString("127.0.0.1/1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        std::map<std::string, std::string> headers{{"x-kv1-auth", TOKEN}};
        if (c.host) headers["host"] = c.host;
        // One API route, one static file and the metrics page, so the check is seen to cover the
        // different ways an answer is made.
        for (const char* path : {"/status", "/", "/metrics"}) {
            std::string body, type = "text/plain";
            const unsigned status = api_->answerRequest(lo, "GET", path, headers, "", body, type);
            if (c.admitted) {
                EXPECT_EQ(status, 200u) << path;
            } else {
                EXPECT_EQ(status, 403u) << path;
                // Requests from another source also get 403, so the text is needed to show that
                // the Host header was the cause.
                EXPECT_NE(body.find("Host header"), std::string::npos) << body;
            }
        }
        // Refused from the head alone, before any body is read.
        const ControlApi::Admission a = api_->admitRequest(lo, "POST", "/network/1", headers);
        EXPECT_EQ(a.status, c.admitted ? 0u : 403u);
    }
}

// A strict reader of the Prometheus text format (version 0.0.4) as far as
// this exposition uses it: each family's HELP and TYPE once, before its
// samples and next to them; metric and label names by the format's rules;
// quoted, escaped label values; integer values; no series twice; counters
// named *_total. Returns "" or what is wrong, with the line.
std::string prometheusFault(const std::string& text, std::map<std::string, double>& series) {
    // Colons are allowed in metric names but not in label names. The casts matter because isdigit
    // and isalnum are undefined for negative values, which a plain char can hold for bytes above
    // 127.
    auto isName = [](const std::string& n, bool colonOk) {
        if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
        for (char ch : n)
            if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || (colonOk && ch == ':'))) return false;
        return true;
    };
    std::map<std::string, std::string> types;
    // closed holds the families that another one has followed. Their names may not come back,
    // which keeps each family in one piece.
    std::set<std::string> helped, closed;
    std::string current;
    size_t start = 0;
    // This check also serves the loop: with a line feed at the very end, each find below succeeds
    // and end is never npos.
    if (text.empty() || text.back() != '\n') return "does not end in a line feed";
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string where = " in: " + line;
        if (line.empty()) return "empty line";
        if (line[0] == '#') {
            std::istringstream in(line);
            std::string hash, kind, name;
            in >> hash >> kind >> name;
            if (hash != "#" || (kind != "HELP" && kind != "TYPE") || !isName(name, true)) return "bad comment" + where;
            // A comment with a new name starts the next family. The test against closed comes
            // before the one for a second HELP, so a family that returns later is reported as
            // split.
            if (current != name) {
                if (closed.count(name)) return "family split" + where;
                if (!current.empty()) closed.insert(current);
                current = name;
            }
            if (kind == "HELP") {
                if (!helped.insert(name).second) return "second HELP" + where;
            } else {
                std::string type, extra;
                in >> type >> extra;
                if (types.count(name)) return "second TYPE" + where;
                if (type != "counter" && type != "gauge") return "unexpected type" + where;
                if (!extra.empty()) return "text after the type" + where;
                // A name shorter than "_total" is refused first, since size() - 6 would otherwise
                // wrap and compare would throw.
                if (type == "counter" && name.size() < 6) return "counter name" + where;
                if (type == "counter" && name.compare(name.size() - 6, 6, "_total") != 0)
                    return "counter not named _total" + where;
                types[name] = type;
            }
            continue;
        }
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        const std::string name = line.substr(0, i);
        if (!isName(name, true)) return "bad metric name" + where;
        // HELP and TYPE must both have been seen for this very family, so a sample that stands
        // before them or under another name fails here.
        if (name != current || !types.count(name) || !helped.count(name)) return "sample outside its family" + where;
        std::string labels;
        if (i < line.size() && line[i] == '{') {
            // open remembers the brace, so the label text can be cut out with both braces once it
            // has been checked.
            const size_t open = i++;
            bool first = true;
            while (i < line.size() && line[i] != '}') {
                // From the second label on, a comma has to come first. After it a label name is
                // required, so a comma before the closing brace ends as a bad label name.
                if (!first) {
                    if (line[i] != ',') return "labels not comma separated" + where;
                    ++i;
                }
                first = false;
                const size_t eq = line.find('=', i);
                if (eq == std::string::npos || !isName(line.substr(i, eq - i), false)) return "bad label name" + where;
                i = eq + 1;
                if (i >= line.size() || line[i] != '"') return "label value not quoted" + where;
                // A backslash is stepped over together with the character after it, so in a\"b the
                // quote does not end the value. Only \\, \" and \n are known to the format.
                for (++i; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] != '\\') continue;
                    if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"' && line[i + 1] != 'n'))
                        return "bad escape" + where;
                    ++i;
                }
                if (i >= line.size()) return "label value not closed" + where;
                ++i;
            }
            if (i >= line.size()) return "labels not closed" + where;
            // The labels become part of the key as written, braces and order included. The same
            // labels in another order would therefore be another key, and expected keys have to
            // match the page letter by letter.
            labels = line.substr(open, i + 1 - open);
            ++i;
        }
        if (i >= line.size() || line[i] != ' ') return "no space before the value" + where;
        const std::string value = line.substr(i + 1);
        const size_t point = value.find('.');
        const std::string whole = value.substr(0, point);
        const std::string fraction = point == std::string::npos ? "0" : value.substr(point + 1);
        auto digits = [](const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos; };
        if (!digits(whole) || !digits(fraction)) return "bad value" + where;
        // emplace leaves an existing entry alone and reports it, which is how a repeated series is
        // found.
        if (!series.emplace(name + labels, std::stod(value)).second) return "series twice" + where;
    }
    // Families with samples were already checked above. This finds those that have a TYPE, no HELP
    // and no sample.
    for (const auto& t : types)
        if (!helped.count(t.first)) return "no HELP for " + t.first;
    return "";
}

// Fills one peer, one network and a few counters with distinct values, so a number printed under
// the wrong series would be noticed.
TEST_F(ControlApiTest, MetricsNeedTheTokenAndFollowTheTextFormat) {
    EXPECT_EQ(ask("GET", "/metrics", false).status, 401u);

    PeerRecord root = FakeBackend::peer(0x00000000abULL, 2);
    root.packetsIn = 10;
    root.bytesIn = 1000;
    root.packetsOut = 11;
    root.bytesOut = 1100;
    // The record holds milliseconds while the metric is in seconds, so 3 has to appear as 0.003.
    root.latency = 3;
    // Two paths but only one marked active, so the gauge must count active paths and not
    // pathCount.
    root.pathCount = 2;
    root.paths[0].active = 1;
    PeerRecord leaf = FakeBackend::peer(0x1122334455ULL, 0);
    backend_.peers = {root, leaf};
    NetworkRecord n = FakeBackend::network(0x8056c2e21c000001ULL, "a \"quoted\"\nname");
    n.status = 1;
    n.framesIn = 5;
    n.bytesOut = 77;
    // The metric is a flag and not the code: -999 is expected to appear as 1.
    n.portError = -999;
    backend_.networks = {n};
    // Only two reasons are set. The others must still be on the page with 0, so that a series
    // exists before its first event.
    backend_.counters.drops[DROP_BAD_MAC] = 2;
    backend_.counters.drops[DROP_NO_PATH] = 9;
    backend_.counters.relayedPackets = 12;
    backend_.counters.helloValidationsSpent = 3;
    backend_.counters.helloValidationsRefused = 4;
    backend_.portErrorTotal = 6;

    const Answer a = ask("GET", "/metrics");
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(a.type, "text/plain; version=0.0.4; charset=utf-8");
    // Doubles, because the latency has a fraction. The counts used here are small enough to be
    // held exactly.
    std::map<std::string, double> series;
    EXPECT_EQ(prometheusFault(a.body, series), "") << a.body;
    const struct {
        const char* series;
        double value;
    } expected[] = {
        {"kelvorin_online", 1},
        {"kelvorin_peers", 2},
        {"kelvorin_networks", 1},
        {"kelvorin_peer_packets_received_total{peer=\"00000000ab\",role=\"ROOT\"}", 10},
        {"kelvorin_peer_bytes_received_total{peer=\"00000000ab\",role=\"ROOT\"}", 1000},
        {"kelvorin_peer_packets_sent_total{peer=\"00000000ab\",role=\"ROOT\"}", 11},
        {"kelvorin_peer_bytes_sent_total{peer=\"00000000ab\",role=\"ROOT\"}", 1100},
        {"kelvorin_peer_latency_seconds{peer=\"00000000ab\",role=\"ROOT\"}", 0.003},
        {"kelvorin_peer_active_paths{peer=\"00000000ab\",role=\"ROOT\"}", 1},
        {"kelvorin_peer_packets_received_total{peer=\"1122334455\",role=\"LEAF\"}", 0},
        {"kelvorin_network_frames_received_total{network=\"8056c2e21c000001\"}", 5},
        {"kelvorin_network_bytes_sent_total{network=\"8056c2e21c000001\"}", 77},
        {"kelvorin_network_status{network=\"8056c2e21c000001\",status=\"OK\"}", 1},
        {"kelvorin_network_port_error{network=\"8056c2e21c000001\"}", 1},
        {"kelvorin_dropped_packets_total{reason=\"bad_mac\"}", 2},
        {"kelvorin_dropped_packets_total{reason=\"unknown_peer\"}", 0},
        {"kelvorin_dropped_packets_total{reason=\"hello_rate_limited\"}", 0},
        {"kelvorin_dropped_packets_total{reason=\"not_member\"}", 0},
        {"kelvorin_dropped_packets_total{reason=\"no_path\"}", 9},
        {"kelvorin_relayed_packets_total", 12},
        {"kelvorin_hello_validations_total{outcome=\"spent\"}", 3},
        {"kelvorin_hello_validations_total{outcome=\"refused\"}", 4},
        {"kelvorin_port_errors_total", 6},
        {"kelvorin_tcp_fallback_active", 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.series);
        const auto it = series.find(e.series);
        // Stops the test before a missing series would be read through the end iterator.
        ASSERT_NE(it, series.end());
        EXPECT_DOUBLE_EQ(it->second, e.value);
    }
    // The network's name is never a label, so no text of a controller's
    // choosing reaches a scraper's parser.
    EXPECT_EQ(a.body.find("quoted"), std::string::npos);

    // With the lists missing the whole page fails, so a scraper sees an error and not counters
    // that seem to have vanished.
    backend_.listsAvailable = false;
    EXPECT_EQ(ask("GET", "/metrics").status, 500u);
}

// The reader itself refuses what a scraper would: each row is one fault.
TEST(PrometheusReaderTest, RefusesMalformedExpositions) {
    // A correct beginning for one counter family. Rows that start with it can only fail through
    // what they add.
    const std::string head = "# HELP a_total x\n# TYPE a_total counter\n";
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"no final line feed", head + "a_total 1"},
        {"sample before TYPE", "a_total 1\n"},
        {"counter without _total", "# HELP a x\n# TYPE a counter\na 1\n"},
        {"second TYPE", head + "# TYPE a_total counter\na_total 1\n"},
        {"series twice", head + "a_total{x=\"1\"} 1\na_total{x=\"1\"} 2\n"},
        {"unquoted label", head + "a_total{x=1} 1\n"},
        {"bad escape", head + "a_total{x=\"\\q\"} 1\n"},
        {"split family", head + "a_total 1\n# HELP b x\n# TYPE b gauge\nb 1\n# HELP a_total y\n"},
        {"negative value", head + "a_total -1\n"},
        {"value with a point and no fraction", head + "a_total 1.\n"},
        {"name with a dash", "# HELP a-b x\n# TYPE a-b gauge\na-b 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, double> series;
        // Only requires that some fault is reported, and each row gets a new map so that no series
        // carries over from the row before.
        EXPECT_NE(prometheusFault(c.text, series), "");
    }
    std::map<std::string, double> series;
    // The counterpart: all three escapes and an empty label value are valid, so the reader does
    // not simply refuse whatever is unusual.
    EXPECT_EQ(prometheusFault(head + "a_total{x=\"a\\\"b\\\\c\\n\",y=\"\"} 7\n", series), "");
}

// The routes are built without a controller, so an authorized request answers 503 and counts as
// failed. The request without a token is refused before the routes are reached and must not be
// counted, which leaves the total at exactly 1.
TEST_F(ControlApiTest, ControllerRequestsAreCountedByOutcome) {
    ControllerRoutes unavailable(nullptr, "no database");
    api_->setControllerRoutes(&unavailable);
    EXPECT_EQ(ask("GET", "/controller/network").status, 503u);
    EXPECT_EQ(ask("GET", "/controller/network", false).status, 401u);  // refused before the routes
    const Answer a = ask("GET", "/metrics");
    std::map<std::string, double> series;
    ASSERT_EQ(prometheusFault(a.body, series), "");
    EXPECT_EQ(series["kelvorin_controller_requests_total{outcome=\"answered\"}"], 0.0);
    EXPECT_EQ(series["kelvorin_controller_requests_total{outcome=\"refused\"}"], 0.0);
    EXPECT_EQ(series["kelvorin_controller_requests_total{outcome=\"failed\"}"], 1.0);
    // The routes object lives on this test's stack, while the API lives until TearDown. The
    // pointer is taken back before the object goes away.
    api_->setControllerRoutes(nullptr);
}

// 2xx counts as answered and 4xx as refused. The remaining codes here count as failed, 302
// included, which makes three with 500 and 503. note returns the status it was given, so it can be
// wrapped around a return value.
TEST(ControllerRequestCountersTest, StatusClasses) {
    ControllerRequestCounters c;
    for (unsigned s : {200u, 204u, 400u, 404u, 409u, 500u, 503u, 302u}) EXPECT_EQ(c.note(s), s);
    EXPECT_EQ(c.answered.load(), 2u);
    EXPECT_EQ(c.refused.load(), 3u);
    EXPECT_EQ(c.failed.load(), 3u);
}

}  // namespace
}  // namespace kv
