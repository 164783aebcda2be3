// The database file: schema versions, acknowledged changes surviving a
// kill -9, and a file that cannot be used.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "controller/ControllerStore.hpp"
#include "tests/controller/ControllerFixture.hpp"

namespace kv {
namespace controllertest {
namespace {

using ControllerStoreTest = ControllerTest;

TEST_F(ControllerStoreTest, NewFileGetsTheCurrentSchemaAndANewerOneIsRefused) {
    const NetworkInfo n = privateNetwork();
    ctl_.reset();
    {
        ControllerStore store(dbPath());
        EXPECT_EQ(ControllerStore::SCHEMA_VERSION, store.schemaVersion());
        NetworkInfo again;
        EXPECT_TRUE(store.loadNetwork(n.nwid, again)) << "reopening migrates nothing away";
        store.database().exec("PRAGMA user_version=99");
    }
    try {
        open();
        FAIL() << "a file from a later schema was opened";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("newer")) << e.what();
    }
}

TEST_F(ControllerStoreTest, FileThatIsNotADatabaseIsRefused) {
    ctl_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((dbPath() + suffix).c_str());
    {
        std::ofstream f(dbPath(), std::ios::binary);
        f << std::string(4096, '\x5a');
    }
    EXPECT_THROW(open(), DatabaseError);
}

// The child acknowledges a change (the call returns) and is killed at once
// with SIGKILL; whatever it acknowledged is in the file afterwards.
TEST_F(ControllerStoreTest, AcknowledgedChangeSurvivesKill9) {
    const NetworkInfo n = privateNetwork();
    ctl_.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NetworkController c(identity(0), dbPath(), [] { return T0; });
        MemberChange m;
        m.hasAuthorized = m.authorized = m.allowNew = true;
        c.changeMember(n.nwid, addressOf(1), m);
        NetworkSettings s = c.network(n.nwid).settings;
        s.name = "after";
        c.updateNetwork(n.nwid, s);
        ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended otherwise: " << status;
    open();
    EXPECT_EQ("after", ctl().network(n.nwid).settings.name);
    const MemberInfo m = ctl().member(n.nwid, addressOf(1));
    EXPECT_TRUE(m.authorized);
    EXPECT_EQ(1u, m.ips.size());
}

// The database stops taking writes (another connection holds the write
// lock; the files cannot be written, as on a read-only or failing disk): a
// change is refused with 503 and the reason, nothing of it is applied, and
// the failure is counted. Members go on being answered from memory, and
// what their requests taught (a new asker) reaches the file once the
// database takes writes again, when changes go through again by themselves.
TEST_F(ControllerStoreTest, FailingDatabaseRefusesChangesKeepsAnsweringAndCatchesUp) {
    const NetworkInfo n = privateNetwork();
    authorize(n.nwid, 1);
    std::unique_ptr<ControllerStore> other;
    std::unique_ptr<SqlDatabase::Transaction> lock;
    const std::string files = "'" + dbPath() + "' '" + dbPath() + "-wal'";
    struct Row {
        const char* label;
        std::function<bool()> fail;  // false: cannot be arranged here
        std::function<void()> heal;
        const char* reason;
    } rows[] = {
        {"another connection holds the write lock",
         [&] {
             other.reset(new ControllerStore(dbPath()));
             lock.reset(new SqlDatabase::Transaction(other->database()));
             return true;
         },
         [&] {
             lock.reset();
             other.reset();
         },
         "locked"},
        {"the files cannot be written",
         [&] { return std::system(("chattr +i " + files + " 2>/dev/null").c_str()) == 0; },
         [&] { (void)std::system(("chattr -i " + files + " 2>/dev/null").c_str()); }, "I/O error"},
    };
    unsigned asker = 2;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        if (!r.fail()) {
            std::printf("skipped \"%s\": cannot be arranged here (needs root on ext4)\n", r.label);
            continue;
        }
        NetworkSettings s = ctl().network(n.nwid).settings;
        const std::string before = s.name;
        s.name = std::string("changed while ") + r.label;
        try {
            ctl().updateNetwork(n.nwid, s);
            ADD_FAILURE() << "changed while the database took no writes";
        } catch (const ControllerError& e) {
            EXPECT_EQ(503u, e.status());
            EXPECT_NE(std::string::npos, std::string(e.what()).find(r.reason)) << e.what();
        }
        EXPECT_EQ(before, ctl().network(n.nwid).settings.name);
        const ControllerWriter::Health h = ctl().databaseHealth();
        EXPECT_TRUE(h.failing);
        EXPECT_GE(h.failures, 1u);
        EXPECT_NE(std::string::npos, h.lastError.find(r.reason)) << h.lastError;

        Dictionary out;
        EXPECT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, out)) << "a member was not answered";
        EXPECT_EQ(LOCAL_CONTROLLER_ACCESS_DENIED, ask(asker, n.nwid, out));
        EXPECT_FALSE(ctl().member(n.nwid, addressOf(asker)).authorized) << "the new asker is not shown";

        // Let the writer fail once more with the asker's note in hand.
        for (int i = 0; i < 100 && ctl().databaseHealth().failures == h.failures; ++i) ::usleep(20000);
        ASSERT_GT(ctl().databaseHealth().failures, h.failures) << "the writer stopped retrying";
        r.heal();
        // The writer retries on its own; the first change after that goes through.
        bool changed = false;
        for (int i = 0; i < 100 && !changed; ++i) {
            try {
                ctl().updateNetwork(n.nwid, s);
                changed = true;
            } catch (const ControllerError& e) {
                ASSERT_EQ(503u, e.status());
                ::usleep(20000);
            }
        }
        ASSERT_TRUE(changed) << "changes still refused 2 s after the database healed";
        EXPECT_FALSE(ctl().databaseHealth().failing);
        open();  // what is in the file
        EXPECT_EQ(s.name, ctl().network(n.nwid).settings.name);
        EXPECT_EQ(T0, ctl().member(n.nwid, addressOf(asker)).firstSeen) << "the asker seen meanwhile was lost";
        ++asker;
    }
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
