// The database file: schema versions, acknowledged changes surviving a
// kill -9, and a file that cannot be used.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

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

// Another connection holds the write lock: a change is refused with 503
// and the reason, nothing of it is applied, and the failure is counted.
// Members go on being answered from memory meanwhile, and what their
// requests taught (a new asker) reaches the file once the lock is gone,
// when changes go through again.
TEST_F(ControllerStoreTest, LockedDatabaseRefusesChangesKeepsAnsweringAndCatchesUp) {
    const NetworkInfo n = privateNetwork();
    authorize(n.nwid, 1);
    auto other = std::make_unique<ControllerStore>(dbPath());
    auto lock = std::make_unique<SqliteDatabase::Transaction>(other->database());
    NetworkSettings s = n.settings;
    s.name = "blocked";
    try {
        ctl().updateNetwork(n.nwid, s);
        FAIL() << "changed under another writer's lock";
    } catch (const ControllerError& e) {
        EXPECT_EQ(503u, e.status());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("locked")) << e.what();
    }
    EXPECT_EQ("office", ctl().network(n.nwid).settings.name);
    ControllerWriter::Health h = ctl().databaseHealth();
    EXPECT_TRUE(h.failing);
    EXPECT_GE(h.failures, 1u);
    EXPECT_NE(std::string::npos, h.lastError.find("locked")) << h.lastError;

    Dictionary out;
    EXPECT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, out)) << "a member was not answered while the file was locked";
    EXPECT_EQ(LOCAL_CONTROLLER_ACCESS_DENIED, ask(2, n.nwid, out));
    EXPECT_FALSE(ctl().member(n.nwid, addressOf(2)).authorized) << "the new asker is not shown";

    lock.reset();
    other.reset();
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
    ASSERT_TRUE(changed) << "changes still refused 2 s after the lock went";
    EXPECT_FALSE(ctl().databaseHealth().failing);
    open();  // what is in the file
    EXPECT_EQ("blocked", ctl().network(n.nwid).settings.name);
    EXPECT_EQ(T0, ctl().member(n.nwid, addressOf(2)).firstSeen) << "the asker seen during the lock was lost";
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
