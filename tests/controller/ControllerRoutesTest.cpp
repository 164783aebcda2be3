// The /controller routes as the control interface serves them: the story a
// user drives, and bodies or ids that are refused with nothing stored.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controller/AddressPool.hpp"
#include "host/ControlApi.hpp"
#include "host/ControllerRoutes.hpp"
#include "tests/controller/ControllerFixture.hpp"

namespace kv {
namespace controllertest {
namespace {

// Nothing but the controller is asked of it here.
class NoEngine : public ControlApiBackend {
public:
    void queryStatus(StatusRecord*) override {}
    // The queries hand out null, which owns nothing, so freeQueryResult can stay empty.
    PeerList* queryPeers() override { return nullptr; }
    NetworkList* queryNetworks() override { return nullptr; }
    void freeQueryResult(void*) override {}
    std::string joinNetwork(uint64_t) override { return std::string(); }
    void leaveNetwork(uint64_t) override {}
    std::string portDeviceName(uint64_t) override { return ""; }
    bool tcpFallbackActive() override { return false; }
};

// SetUp registers this with the API and call() sends it as the x-kv1-auth header. Leaving the
// header out is how a test gets a 401.
const char* const TOKEN = "routes-test-token";

// Holds every commit of the controller's writer until released, as a slow
// disk would; released at the latest when it goes.
class CommitGate {
public:
    // The hook runs on the thread that commits and blocks it there. It raises held_ before it
    // waits, so holding() can report the commit while it is still stuck.
    explicit CommitGate(NetworkController& ctl) : ctl_(ctl) {
        ctl_.setBeforeCommit([this] {
            std::unique_lock<std::mutex> l(lock_);
            ++held_;
            changed_.notify_all();
            // The wait lets go of lock_, which holding() and open() need. With the gate already
            // open the predicate is true at once, and the commit passes without stopping.
            changed_.wait(l, [this] { return open_; });
        });
    }
    // Opening comes first: when a failed ASSERT ends a test early, nothing else would release a
    // commit still waiting in the hook. Only then is the hook, which points into this object,
    // taken off the controller.
    ~CommitGate() {
        open();
        ctl_.setBeforeCommit(nullptr);
    }
    // True once a commit is being held (waits at most 10 s).
    bool holding() {
        // Stays true after the first commit, since held_ is never lowered. False means that ten
        // seconds passed without any commit reaching the hook.
        std::unique_lock<std::mutex> l(lock_);
        return changed_.wait_for(l, std::chrono::seconds(10), [this] { return held_ > 0; });
    }
    // One way only: the gate cannot be shut again, so a test that needs a second hold needs a
    // second gate. Calling it twice, as a test and then the destructor do, changes nothing.
    void open() {
        std::lock_guard<std::mutex> l(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    // Must outlive the gate. The fixture's controller does, because a gate local to a test body is
    // gone before TearDown runs.
    NetworkController& ctl_;
    std::mutex lock_;  // guards held_ and open_
    // Shared by two kinds of waiter, the commit waiting for open_ and the test waiting for held_,
    // hence notify_all on either change.
    std::condition_variable changed_;
    // Commits that have reached the hook so far, not those waiting in it now.
    unsigned held_ = 0;
    bool open_ = false;
};

// Deferred answers as they arrive from the routes' thread.
class Replies {
public:
    // The returned function keeps a pointer to this object, so the object has to live until the
    // last deferred answer has come. Answers from all sinks land in one list, in order of arrival.
    ControlApi::ControllerReply sink() {
        return [this](unsigned status, std::string body) {
            std::lock_guard<std::mutex> l(lock_);
            got_.emplace_back(status, std::move(body));
            arrived_.notify_all();
        };
    }
    // The first n answers, waiting at most 10 s for them.
    std::vector<std::pair<unsigned, std::string>> first(size_t n) {
        // Returns a copy of everything received since the start: fewer than n entries after a
        // timeout, more if further answers are in. Callers therefore check the size before they
        // index.
        std::unique_lock<std::mutex> l(lock_);
        arrived_.wait_for(l, std::chrono::seconds(10), [&] { return got_.size() >= n; });
        return got_;
    }
    // Looks without waiting, for checking that nothing has been answered yet.
    size_t count() {
        std::lock_guard<std::mutex> l(lock_);
        return got_.size();
    }

private:
    std::mutex lock_;  // guards got_
    std::condition_variable arrived_;
    std::vector<std::pair<unsigned, std::string>> got_;
};

// Drives the routes through ControlApi::answerRequest directly, with no socket in between.
// Requests made with call() leave their answer in body_ and type_, where field() and the tests
// read it; deferred answers go to replies_ instead.
class ControllerRoutesTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // The base SetUp has to come first, as it creates the controller whose bare pointer is
        // passed here. The second argument is the reason reported when there is no controller, so
        // it is empty.
        routes_.reset(new ControllerRoutes(ctl_.get(), ""));
        api_.addAuthToken(TOKEN);
        api_.setControllerRoutes(routes_.get());
    }
    // Takes things down in the reverse order of SetUp: the API lets go of the routes, the routes
    // go, and only then the controller they point to.
    void TearDown() override {
        api_.setControllerRoutes(nullptr);
        routes_.reset();  // its thread runs changes on the controller
        ControllerTest::TearDown();
    }
    // Outlives the routes' thread, which may still answer when a test
    // ends early.
    Replies replies_;
    // Passes no reply sink, so the status is returned and the body filled in before this comes
    // back, for changes as well as reads. While a CommitGate is shut the tests use it for reads
    // only and send changes with a sink.
    unsigned call(const std::string& method, const std::string& path, const std::string& body = "",
                  bool withToken = true) {
        std::map<std::string, std::string> headers;
        if (withToken) headers["x-kv1-auth"] = TOKEN;
        // Starts from a type the routes are not expected to give, so a check for application/json
        // fails if they never set it. Clearing body_ likewise keeps an earlier answer from
        // satisfying a check.
        type_ = "text/plain";
        body_.clear();
        return api_.answerRequest(InetAddress::LO4, method, path, headers, body, body_, type_);
    }
    // The value of "key": in the last answer, as text (strings unquoted).
    std::string field(const std::string& key) const {
        // A plain text search, not a JSON parser: it finds the first occurrence of the key at any
        // depth, so on a list it reads the first entry that has it.
        const std::string mark = "\"" + key + "\":";
        const size_t at = body_.find(mark);
        if (at == std::string::npos) return "<absent>";
        size_t start = at + mark.size();
        // In {"nwid":"ab"} the mark is found at 1 and is 7 long, so start is 8, the opening quote.
        // The closing one is at 11, and 11 - 8 - 1 gives the two characters of ab. Escapes are not
        // undone, and an escaped quote would end the value early.
        if (body_[start] == '"') return body_.substr(start + 1, body_.find('"', start + 1) - start - 1);
        // Numbers and booleans run to the next comma or brace. An array with several entries would
        // be cut at its first comma, which is why the tests look for arrays in body_ itself.
        return body_.substr(start, body_.find_first_of(",}", start) - start);
    }

    // Declared ahead of api_, which is built from it: members are constructed in order of
    // declaration and destroyed in reverse.
    NoEngine engine_;
    ControlApi api_{engine_, ""};
    std::unique_ptr<ControllerRoutes> routes_;
    std::string body_, type_;
};

// The address is padded to ten lower-case hex digits, so 0x123456789 becomes 0123456789. With a
// 16-digit network id the path takes 54 characters and its terminator, which fits the buffer; a
// longer id would be cut by snprintf.
std::string memberPath(const std::string& nwid, unsigned i) {
    char b[64];
    std::snprintf(b, sizeof(b), "/controller/network/%s/member/%.10llx", nwid.c_str(),
                  static_cast<unsigned long long>(addressOf(i)));
    return b;
}

// One story in which each step builds on the one before, so the steps that later ones rely on are
// ASSERTs.
TEST_F(ControllerRoutesTest, CreateListChangeAuthoriseAndDelete) {
    ASSERT_EQ(200u, call("GET", "/controller"));
    char self[16];
    std::snprintf(self, sizeof(self), "%.10llx", static_cast<unsigned long long>(addressOf(0)));
    EXPECT_EQ(self, field("address"));

    ASSERT_EQ(200u, call("POST", "/controller/network", "{\"name\":\"lab\",\"ipPools\":[\"10.5.0.0/24\"]}")) << body_;
    EXPECT_EQ("application/json", type_);
    const std::string nwid = field("nwid");
    // Found at position 0 means that the network id begins with the controller's own address.
    EXPECT_EQ(0u, nwid.find(self));
    // The body did not mention this key, so the value is the default for a new network.
    EXPECT_EQ("true", field("private"));
    ASSERT_EQ(200u, call("GET", "/controller/network"));
    EXPECT_EQ('[', body_[0]);
    EXPECT_EQ(nwid, field("nwid"));

    ASSERT_EQ(200u, call("POST", "/controller/network/" + nwid, "{\"broadcast\":false,\"etherTypes\":[2048]}"));
    EXPECT_EQ("lab", field("name")) << "keys not in the body keep their value";
    EXPECT_EQ("false", field("broadcast"));
    EXPECT_NE(std::string::npos, body_.find("\"etherTypes\":[2048]")) << body_;

    // Authorising an address with no record needs notSeenYet in the body, which keeps a mistyped
    // address from becoming a member. The same request with that key succeeds below.
    EXPECT_EQ(404u, call("POST", memberPath(nwid, 1), "{\"authorized\":true}")) << "a member that never asked";
    EXPECT_NE(std::string::npos, field("error").find("never asked")) << body_;
    EXPECT_EQ(404u, call("GET", memberPath(nwid, 1))) << "the refused authorisation left a record";
    ASSERT_EQ(200u, call("POST", memberPath(nwid, 1), "{\"authorized\":true,\"notSeenYet\":true}")) << body_;
    EXPECT_EQ("true", field("authorized"));
    EXPECT_NE(std::string::npos, body_.find("\"ipAssignments\":[\"10.5.0.1/24\"]")) << body_;
    ASSERT_EQ(200u, call("GET", "/controller/network/" + nwid + "/member"));
    EXPECT_EQ("true", field("authorized"));
    ASSERT_EQ(200u, call("DELETE", memberPath(nwid, 1)));
    EXPECT_EQ(404u, call("GET", memberPath(nwid, 1)));
    ASSERT_EQ(200u, call("DELETE", "/controller/network/" + nwid));
    EXPECT_EQ(404u, call("GET", "/controller/network/" + nwid));
    EXPECT_EQ("network not found", field("error"));
}

TEST_F(ControllerRoutesTest, NeedsTheTokenAndAnswersUnknownRoutesWithNotFound) {
    EXPECT_EQ(401u, call("GET", "/controller/network", "", false));
    EXPECT_EQ(401u, call("POST", "/controller/network", "{}", false));
    // An accepted "{}" would have created a network, so the empty list shows that the token is
    // checked before the change is made.
    EXPECT_TRUE(ctl().listNetworks().empty());
    // These calls carry the token, so the 404 comes from the path: an unknown name, an unknown
    // part below a network, and one part too many after a member.
    for (const char* path : {"/controller/nope", "/controller/network/0000000000000001/other",
                             "/controller/network/0000000000000001/member/0000000001/x"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(404u, call("GET", path));
        EXPECT_NE("<absent>", field("error"));
    }
}

// Every refusal carries a message and leaves the network as it was.
TEST_F(ControllerRoutesTest, BadBodiesAndIdsAreRefusedAndNothingIsStored) {
    ASSERT_EQ(200u, call("POST", "/controller/network", "{\"name\":\"keep\"}"));
    const std::string nwid = field("nwid");
    const std::string net = "/controller/network/" + nwid;
    // The comma operator runs the call first and then yields body_, so this copies the answer just
    // fetched.
    const std::string before = (call("GET", net), body_);
    // The name alone fills the limit, and the 11 characters around it push the body over. Such a
    // name is also longer than 255, so the message expected for this row shows that the size is
    // checked before the content.
    const std::string huge = "{\"name\":\"" + std::string(ControllerRoutes::CONTROLLER_MAX_BODY_BYTES, 'x') + "\"}";
    struct Row {
        const char* label;
        std::string method, path, body;
        unsigned status;
        // Only a fragment of the error text. It has to come before any quotation mark in the
        // message, since field() stops at the first one.
        const char* message;
    } rows[] = {
        {"not JSON", "POST", net, "{\"name\":", 400, "not valid JSON"},
        {"not an object", "POST", net, "[1,2]", 400, "not a JSON object"},
        {"unknown key", "POST", net, "{\"nmae\":\"x\"}", 400, "unknown or read-only key: nmae"},
        {"read-only key", "POST", net, "{\"nwid\":\"0\"}", 400, "read-only key: nwid"},
        {"string for a boolean", "POST", net, "{\"private\":\"yes\"}", 400, "private must be true or false"},
        {"number for a string", "POST", net, "{\"name\":5}", 400, "name must be a string"},
        {"fraction for an integer", "POST", net, "{\"multicastLimit\":1.5}", 400, "must be an integer"},
        {"limit 0", "POST", net, "{\"multicastLimit\":0}", 400, "multicastLimit out of range"},
        {"limit past 32 bits", "POST", net, "{\"multicastLimit\":4294967296}", 400, "out of range"},
        {"EtherType past 16 bits", "POST", net, "{\"etherTypes\":[65536]}", 400, "out of range"},
        {"pool not an array", "POST", net, "{\"ipPools\":\"10.0.0.0/8\"}", 400, "ipPools must be an array"},
        {"bad pool", "POST", net, "{\"ipPools\":[\"10.0.0/8\"]}", 400, "not an IPv4 address"},
        {"name too long", "POST", net, "{\"name\":\"" + std::string(256, 'n') + "\"}", 400, "longer than 255"},
        {"body over the limit", "POST", net, huge, 400, "larger than 65536"},
        {"short network id", "GET", "/controller/network/" + nwid.substr(1), "", 400, "not a network id"},
        {"upper-case network id", "POST", "/controller/network/ABCDEF0123456789", "{}", 400, "not a network id"},
        {"unknown network", "POST", "/controller/network/0000000000000001", "{}", 404, "network not found"},
        {"member id of 11 digits", "POST", net + "/member/0123456789a", "{}", 400, "not a member address"},
        {"reserved member", "POST", net + "/member/ff00000001", "{\"authorized\":true}", 400, "not a member address"},
        {"address with host bits zero", "POST", net + "/member/0123456789", "{\"ipAssignments\":[\"10.1.0.0/24\"]}",
         400, "network address"},
        {"address without bits", "POST", net + "/member/0123456789", "{\"ipAssignments\":[\"10.1.0.7\"]}", 400,
         "address/bits"},
        {"address twice", "POST", net + "/member/0123456789",
         "{\"ipAssignments\":[\"10.1.0.7/24\",\"10.1.0.7/16\"]}", 400, "listed twice"},
        // Apart in sorted order; the database would refuse the second one.
        {"address twice, other entries between", "POST", net + "/member/0123456789",
         "{\"ipAssignments\":[\"10.1.0.7/24\",\"10.1.0.8/24\",\"10.1.0.7/16\"],\"notSeenYet\":true}", 400,
         "listed twice"},
        {"IPv6 address twice in two spellings", "POST", net + "/member/0123456789",
         "{\"ipAssignments\":[\"fd00::1/64\",\"fd00:0:0::1/48\"],\"notSeenYet\":true}", 400, "listed twice"},
        {"loopback member address", "POST", net + "/member/0123456789",
         "{\"ipAssignments\":[\"::1/64\"],\"notSeenYet\":true}", 400, "loopback"},
        {"multicast member address", "POST", net + "/member/0123456789",
         "{\"ipAssignments\":[\"224.0.0.5/24\"],\"notSeenYet\":true}", 400, "multicast"},
        {"member address in 0.0.0.0/8", "POST", net + "/member/0123456789",
         "{\"ipAssignments\":[\"0.1.2.3/8\"],\"notSeenYet\":true}", 400, "0.0.0.0/8"},
        {"member that never asked", "POST", net + "/member/0123456789", "{\"authorized\":true}", 404, "never asked"},
        {"pool of loopback addresses", "POST", net, "{\"ipPools\":[\"127.0.0.0/24\"]}", 400, "loopback"},
        {"pool of multicast addresses", "POST", net, "{\"ipPools\":[\"239.1.0.0/16\"]}", 400, "multicast"},
        {"pool holding the broadcast address", "POST", net, "{\"ipPools\":[\"255.255.255.250-255.255.255.255/24\"]}",
         400, "broadcast"},
        {"pool in 0.0.0.0/8", "POST", net, "{\"ipPools\":[\"0.0.1.0/24\"]}", 400, "0.0.0.0/8"},
        {"overlapping pools", "POST", net, "{\"ipPools\":[\"10.0.0.0/24\",\"10.0.0.200-10.0.1.9/16\"]}", 400,
         "overlap"},
        {"name with an escape", "POST", net, "{\"name\":\"a\\u001b[2Jb\"}", 400, "control character"},
        {"name with a C1 control", "POST", net, "{\"name\":\"a\\u009bb\"}", 400, "control character"},
        {"name not UTF-8", "POST", net, "{\"name\":\"a\xff\xfe\"}", 400, "not valid UTF-8"},
        {"name with a lone continuation byte", "POST", net, "{\"name\":\"a\x80\"}", 400, "not valid UTF-8"},
        {"name with a cut sequence", "POST", net, "{\"name\":\"a\xe2\x82\"}", 400, "not valid UTF-8"},
        // The message quotes the key: its bytes must not break the answer.
        {"key not UTF-8", "POST", net, "{\"n\xc3\x28me\":\"x\"}", 400, "unknown or read-only key: n?(me"},
        {"key with an escape", "POST", net, "{\"n\\u001b[2Jme\":\"x\"}", 400, "unknown or read-only key: n?[2Jme"},
    };
    // All rows run against the same network without a reset in between, which works only because
    // none of them may store anything.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Several member rows lack notSeenYet and still expect 400, not 404: a bad address in the
        // body is reported ahead of the unknown member.
        EXPECT_EQ(r.status, call(r.method, r.path, r.body));
        EXPECT_NE(std::string::npos, field("error").find(r.message)) << body_;
        EXPECT_EQ("application/json", type_);
        // With an empty body, size() - 1 below would wrap around and there would be no text left
        // to check.
        ASSERT_FALSE(body_.empty());
        EXPECT_EQ(nullptr, AddressText::textFault(body_.substr(0, body_.size() - 1))) << "not clean UTF-8: " << body_;
    }
    EXPECT_EQ(200u, call("GET", net));
    // Compares the whole answer, so a change to any setting shown in it is caught, not just one to
    // the name.
    EXPECT_EQ(before, body_);
    // The counterpart of the refused names: complete sequences of two, three and four bytes are
    // taken and come back unchanged.
    ASSERT_EQ(200u, call("POST", "/controller/network", "{\"name\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x9f\"}"));
    EXPECT_EQ("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x9f", field("name")) << "UTF-8 is a fine name";
    // Removes the network just made for the name check, so that the count at the end is 1 again.
    ASSERT_EQ(200u, call("DELETE", "/controller/network/" + field("nwid")));
    // The rows with notSeenYet would have created this member had their addresses been accepted.
    EXPECT_EQ(404u, call("GET", net + "/member/0123456789")) << "a refused member change left a record";
    EXPECT_EQ(1u, ctl().listNetworks().size());
}

TEST_F(ControllerRoutesTest, WithoutADatabaseEveryRouteIsUnavailable) {
    // A null controller makes each route tried here answer 503 with the text given here as the
    // error.
    ControllerRoutes none(nullptr, "cannot open controller database: disk I/O error");
    api_.setControllerRoutes(&none);
    EXPECT_EQ(503u, call("GET", "/controller/network"));
    EXPECT_NE(std::string::npos, field("error").find("disk I/O error"));
    EXPECT_EQ(503u, call("POST", "/controller/network", "{}"));
    // The API still points to none, which goes at the end of this test. The checks above are
    // EXPECTs, so a failing one does not skip this line.
    api_.setControllerRoutes(routes_.get());
}

TEST_F(ControllerRoutesTest, AChangeWaitingForItsCommitStallsNeitherStatusNorMembersAndIsAnsweredAfterIt) {
    ASSERT_EQ(200u, call("POST", "/controller/network", "{\"ipPools\":[\"10.5.0.0/24\"]}")) << body_;
    // The routes take the id as hex text, while authorize() and ask() want the number.
    const uint64_t nwid = std::strtoull(field("nwid").c_str(), nullptr, 16);
    const std::string net = field("nwid");
    authorize(nwid, 1);
    Dictionary config;
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(1, nwid, config));

    CommitGate gate(ctl());
    Replies& replies = replies_;
    std::map<std::string, std::string> headers{{"x-kv1-auth", TOKEN}};
    // With a sink the call returns at once and the answer arrives in replies; out and type are
    // dropped, as the tests below look only at the returned code.
    auto change = [&](const std::string& method, const std::string& path, const std::string& body) {
        std::string out, type;
        return api_.answerRequest(InetAddress::LO4, method, path, headers, body, out, type, replies.sink());
    };
    // Handed over, not waited for: the commit is still held.
    ASSERT_EQ(ControlApi::CONTROLLER_ANSWER_DEFERRED,
              change("POST", memberPath(net, 2), "{\"authorized\":true,\"notSeenYet\":true}"));
    // Makes sure the first change is inside its commit before the next one is queued and before
    // anything is said about what a held commit blocks.
    ASSERT_TRUE(gate.holding());
    // Queued behind it, and answered after it.
    ASSERT_EQ(ControlApi::CONTROLLER_ANSWER_DEFERRED, change("DELETE", memberPath(net, 2), ""));

    // The gate is opened further down by this same thread, so a request that did wait for the
    // commit would hang the test here.
    for (int poll = 0; poll < 3; ++poll) {
        SCOPED_TRACE(poll);
        EXPECT_EQ(200u, call("GET", "/status"));
        EXPECT_EQ(200u, call("GET", "/controller"));
        // Moves the controller's clock on by a minute, so that each round asks at a new time.
        now_ += 60000;
        EXPECT_EQ(LOCAL_CONTROLLER_OK, ask(1, nwid, config)) << "a member's renewal waited for the held commit";
    }
    EXPECT_EQ(404u, call("GET", memberPath(net, 2))) << "memory changed before the commit";
    EXPECT_EQ(0u, replies.count()) << "answered before the commit";

    gate.open();
    const auto got = replies.first(2);
    // The answers come in the order the changes were queued: the authorisation first, then the
    // deletion.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(200u, got[0].first) << got[0].second;
    // Put into body_ so that field() can read a deferred answer like a direct one.
    body_ = got[0].second;
    EXPECT_EQ("true", field("authorized"));
    EXPECT_NE(std::string::npos, body_.find("\"ipAssignments\":[\"10.5.0.2/24\"]")) << body_;
    EXPECT_EQ(200u, got[1].first) << got[1].second;
    body_ = got[1].second;
    EXPECT_EQ("true", field("deleted"));
    EXPECT_EQ(404u, call("GET", memberPath(net, 2)));
}

TEST_F(ControllerRoutesTest, ChangesPastTheQueueBoundAreRefusedAtOnceAndTheRestAnswered) {
    ASSERT_EQ(200u, call("POST", "/controller/network", "{}")) << body_;
    const std::string net = "/controller/network/" + field("nwid");
    CommitGate gate(ctl());
    Replies& replies = replies_;
    std::map<std::string, std::string> headers{{"x-kv1-auth", TOKEN}};
    // Each change carries its number in the name, so the name left at the end tells which change
    // was applied last.
    auto rename = [&](size_t i, std::string& out) {
        std::string type;
        return api_.answerRequest(InetAddress::LO4, "POST", net, headers, "{\"name\":\"n" + std::to_string(i) + "\"}",
                                  out, type, replies.sink());
    };
    std::string out;
    ASSERT_EQ(ControlApi::CONTROLLER_ANSWER_DEFERRED, rename(0, out));
    // Until the first change is in its commit it may still take up a place in the queue, and the
    // loop below would meet the bound one change early.
    ASSERT_TRUE(gate.holding());
    // The one being committed has left the queue; this many more wait.
    const size_t bound = ControllerRoutes::CONTROLLER_MAX_QUEUED_CHANGES;
    // With a bound of 3, n0 would be committing, n1 to n3 waiting and n4 refused, and the final
    // name would be n3.
    for (size_t i = 1; i <= bound; ++i) ASSERT_EQ(ControlApi::CONTROLLER_ANSWER_DEFERRED, rename(i, out)) << i;
    // A refusal is given directly in out and not through the sink, so what earlier calls left
    // there is cleared first.
    out.clear();
    EXPECT_EQ(503u, rename(bound + 1, out));
    body_ = out;
    EXPECT_NE(std::string::npos, field("error").find("too many controller changes waiting")) << out;
    EXPECT_EQ(200u, call("GET", net)) << "reads wait for nothing";

    gate.open();
    // The accepted changes are 0 to bound, which makes bound + 1 answers; the refused one adds
    // none.
    const auto got = replies.first(bound + 1);
    ASSERT_EQ(bound + 1, got.size());
    for (const auto& g : got) EXPECT_EQ(200u, g.first) << g.second;
    ASSERT_EQ(200u, call("GET", net));
    EXPECT_EQ("n" + std::to_string(bound), field("name")) << "the refused change was applied, or a queued one lost";
    EXPECT_EQ(ControlApi::CONTROLLER_ANSWER_DEFERRED, rename(bound + 2, out)) << "the queue took nothing once drained";
    // The list still holds the earlier bound + 1 answers, so this one brings it to bound + 2.
    EXPECT_EQ(bound + 2, replies.first(bound + 2).size());
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
