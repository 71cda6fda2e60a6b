#include "mtproto/session_file/session_file.h"
#include "base/file_modes.h"
#include "base/paths.h"
#include "base/process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace mtproto;

namespace {

class SessionFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("session_file_test_" + std::to_string(base::current_process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path() const { return session_file_path(dir_, "session_account_1"); }

    fs::path dir_;
};

std::vector<std::uint8_t> key_of(std::uint8_t seed) {
    std::vector<std::uint8_t> k(256);
    // The sum wraps modulo 256: with seed 1 the bytes run 1, 8, 15 and so on, and index 37 gives
    // 260, stored as 4. Two different seeds differ at every index, so swapped keys cannot compare
    // equal.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
    return k;
}

// What another program does to tell a signed-in session without the library:
// a read-only URI open and one query.
std::optional<std::int64_t> probe_user_id(const fs::path& p) {
    sqlite3* db = nullptr;
    std::string uri = "file:" + p.string() + "?mode=ro";
    // SQLITE_OPEN_URI is what makes sqlite3 read "?mode=ro" as a parameter and not as part of the
    // file name. EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db, "SELECT user_id FROM sessions WHERE user_id IS NOT NULL", -1, &s, nullptr),
        SQLITE_OK);
    std::optional<std::int64_t> out;
    // No row means no signed-in user. The query filters out NULL because sqlite3_column_int64
    // would turn it into 0, which would look like a real id here.
    if (sqlite3_step(s) == SQLITE_ROW) out = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

}  // namespace

TEST_F(SessionFileTest, AbsentFileOpensAsEmptyUnsignedOwnerOnlySession) {
    ASSERT_FALSE(fs::exists(path()));
    SessionFile file(path());
    ASSERT_TRUE(fs::exists(path()));
    EXPECT_TRUE(base::is_owner_only(path()));
    StoredSession s = file.load_session();
    EXPECT_EQ(s.home_dc, 0);
    EXPECT_FALSE(s.signed_in());
    EXPECT_TRUE(s.auth_keys.empty());
    EXPECT_FALSE(probe_user_id(path()).has_value());
}

TEST_F(SessionFileTest, SessionSurvivesReopenAndUserIdIsReadableOffline) {
    StoredSession s;
    s.home_dc = 2;
    s.api_id = 12345;
    s.auth_keys[2] = key_of(1);
    s.auth_keys[4] = key_of(9);
    {
        // The inner scope closes this SessionFile before the probe opens the same path.
        SessionFile file(path());
        file.save_session(s);
    }
    EXPECT_FALSE(probe_user_id(path()).has_value()) << "a key without a user is not a signed-in session";
    s.user_id = 777000123;
    // The temporary is destroyed at the end of the statement, so the probe and the load below see
    // what reached the file.
    SessionFile(path()).save_session(s);
    EXPECT_EQ(probe_user_id(path()), 777000123);

    StoredSession back = SessionFile(path()).load_session();
    EXPECT_EQ(back.home_dc, 2);
    EXPECT_EQ(back.api_id, 12345);
    EXPECT_EQ(back.user_id, 777000123);
    EXPECT_EQ(back.auth_keys, s.auth_keys);
    // The test never assigns date, so it checks for a positive value and not an exact one.
    EXPECT_GT(back.date, 0);

    // Moving home drops the old row rather than leaving two sessions behind.
    s.home_dc = 4;
    SessionFile(path()).save_session(s);
    back = SessionFile(path()).load_session();
    EXPECT_EQ(back.home_dc, 4);
    // The key of DC 2 stays stored although DC 2 is no longer home.
    EXPECT_EQ(back.auth_keys, s.auth_keys);
}

TEST_F(SessionFileTest, PeersFollowTheMinRuleAgainstAnOracle) {
    SessionFile file(path());
    MemorySessionStore oracle;
    std::mt19937 rng(7);
    const PeerKind kinds[] = {PeerKind::user, PeerKind::bot, PeerKind::channel, PeerKind::supergroup,
                              PeerKind::chat};
    for (int round = 0; round < 40; ++round) {
        std::vector<PeerRecord> batch;
        for (int i = 0; i < 5; ++i) {
            PeerRecord p;
            p.id = static_cast<std::int64_t>(rng() % 6) + 1;
            p.kind = kinds[rng() % 5];
            p.min = rng() % 3 == 0;
            p.access_hash = p.min && rng() % 2 ? 0 : static_cast<std::int64_t>(rng());
            p.username = rng() % 2 ? "Name" + std::to_string(p.id) : "";
            batch.push_back(p);
        }
        file.save_peers(batch);
        oracle.save_peers(batch);
        // Some rounds merge into pending peers, others into written rows.
        if (round % 7 == 3) file.flush_peers();
    }
    for (PeerKind k : kinds) {
        for (std::int64_t id = 1; id <= 6; ++id) {
            auto a = file.find_peer(k, id);
            auto b = oracle.find_peer(k, id);
            ASSERT_EQ(a.has_value(), b.has_value());
            if (!a) continue;
            EXPECT_EQ(a->access_hash, b->access_hash);
            EXPECT_EQ(a->kind, b->kind);
            EXPECT_EQ(a->username, b->username);
            EXPECT_EQ(a->min, b->min);
        }
    }
}

TEST_F(SessionFileTest, MinObjectKeepsStoredAccessHashAndUsernameLookupIgnoresCase) {
    SessionFile file(path());
    file.save_peers({{100, 555, PeerKind::channel, "PsyChannel", false}});
    // The min record brings another hash and an empty username. Hash 555, the name and the false
    // min flag must all survive it.
    file.save_peers({{100, 999, PeerKind::channel, "", true}});
    auto p = file.find_peer_by_username("psychannel");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, 100);
    EXPECT_EQ(p->access_hash, 555);
    EXPECT_FALSE(p->min);
    // Channel 100 and user 100 are different peers.
    EXPECT_FALSE(file.find_peer(PeerKind::user, 100));
    EXPECT_FALSE(file.find_peer_by_username("nobody"));
}

TEST_F(SessionFileTest, AUsernameSeenToMoveToAnotherIdIsFollowed) {
    for (bool written : {false, true}) {
        SCOPED_TRACE(written ? "old record written" : "old record pending");
        std::filesystem::remove(path());
        SessionFile file(path());
        MemorySessionStore memory;
        for (SessionStore* store : std::initializer_list<SessionStore*>{&file, &memory}) {
            store->save_peers({{100, 555, PeerKind::channel, "psy_room", false}});
            if (written) file.flush_peers();
            store->save_peers({{200, 777, PeerKind::channel, "Psy_Room", false}});
            auto p = store->find_peer_by_username("psy_room");
            ASSERT_TRUE(p);
            EXPECT_EQ(p->id, 200);
            EXPECT_EQ(store->find_peer(PeerKind::channel, 100)->username, "");
        }
        file.flush_peers();
        EXPECT_EQ(SessionFile(path()).find_peer_by_username("psy_room")->id, 200);
        EXPECT_EQ(SessionFile(path()).find_peer(PeerKind::channel, 100)->access_hash, 555)
            << "the id stays known";
    }
}

TEST_F(SessionFileTest, PendingPeersReachTheFileOnFlushAndOnClose) {
    {
        SessionFile file(path());
        file.save_peers({{100, 555, PeerKind::channel, "OldName", false}});
        file.flush_peers();
        EXPECT_EQ(SessionFile(path()).find_peer(PeerKind::channel, 100)->access_hash, 555);

        // A min object and a rename wait in memory; lookups already see them.
        file.save_peers(
            {{100, 999, PeerKind::channel, "NewName", true}, {7, 70, PeerKind::user, "u7", false}});
        auto p = file.find_peer(PeerKind::channel, 100);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->access_hash, 555);
        EXPECT_FALSE(p->min);
        EXPECT_EQ(file.find_peer_by_username("newname")->id, 100);
        EXPECT_FALSE(file.find_peer_by_username("oldname")) << "the pending rename hides the written row";
        EXPECT_EQ(file.find_peer_by_username("U7")->access_hash, 70);
    }
    SessionFile reopened(path());
    auto p = reopened.find_peer(PeerKind::channel, 100);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->access_hash, 555);
    EXPECT_EQ(p->username, "NewName");
    EXPECT_FALSE(p->min);
    EXPECT_EQ(reopened.find_peer(PeerKind::user, 7)->access_hash, 70);
    EXPECT_FALSE(reopened.find_peer_by_username("OldName"));
}

TEST_F(SessionFileTest, DcAddressesAreReplacedWhole) {
    SessionFile file(path());
    file.save_dc_addresses({{1, "127.0.0.1", 4001}, {2, "127.0.0.1", 4002}});
    // DC 1 is missing from the second list, so it must disappear; a merge would leave two entries.
    file.save_dc_addresses({{2, "127.0.0.1", 5002}});
    auto a = file.load_dc_addresses();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].dc_id, 2);
    EXPECT_EQ(a[0].port, 5002);
}

TEST_F(SessionFileTest, UnreadableFileIsAnErrorNotAnEmptySession) {
    {
        std::FILE* f = base::open_file(path(), "wb");
        std::fputs("this is not a database, only text long enough to look like a header.......", f);
        std::fclose(f);
    }
    EXPECT_THROW(SessionFile file(path()), SessionFileError);
}

// Issue #24: a session file that could not be made was said in English.
TEST_F(SessionFileTest, AFileThatCannotBeMadeIsNamedInRussian) {
    {
        std::FILE* f = base::open_file(dir_ / "plain", "wb");
        std::fclose(f);
    }
    const fs::path target = dir_ / "plain" / "session_account_1.session";
    try {
        SessionFile file(target);
        ADD_FAILURE() << "a session file below a file was made";
    } catch (const SessionFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Не удалось создать файл сессии " + target.string() +
                                             ": на этом месте лежит файл, а не папка");
    }
}

TEST_F(SessionFileTest, SaltsAndClockStayWithTheirKey) {
    StoredSession s;
    s.home_dc = 2;
    s.user_id = 5001;
    s.auth_keys[2] = key_of(1);
    s.auth_keys[4] = key_of(9);
    // The negative values check that signs survive storage. DC 4 has the optional unset, which
    // must come back unset and not as 0.
    s.server_state[2] = {0x1122334455667788, -42, {{1000, 2800, 7}, {2800, 4600, -8}}};
    s.server_state[4] = {99, std::nullopt, {}};
    s.server_state[5] = {55, 3, {}};  // no key on DC 5: nothing to keep
    SessionFile(path()).save_session(s);
    StoredSession back = SessionFile(path()).load_session();
    // After this erase s holds what the store is expected to keep, so both maps can be compared
    // whole.
    s.server_state.erase(5);
    EXPECT_EQ(back.server_state, s.server_state);

    // Dropping a key drops what the DC told us under it.
    s.auth_keys.erase(4);
    // s.server_state still has its entry for DC 4 here, so it is the store that must leave out
    // state without a key.
    SessionFile(path()).save_session(s);
    back = SessionFile(path()).load_session();
    EXPECT_EQ(back.server_state.count(4), 0u);
    EXPECT_EQ(back.server_state.at(2), s.server_state.at(2));
}

TEST_F(SessionFileTest, FileOfTheFirstLayoutStillLoadsAndKeepsItsSessionsTable) {
    // A file as the first version wrote it: no salts, no clock.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(base::path_text(path()).c_str(), &db), SQLITE_OK);
        const char* sql = R"sql(
            CREATE TABLE sessions(dc_id INTEGER PRIMARY KEY, api_id INTEGER, test_mode INTEGER,
                                  auth_key BLOB, date INTEGER, user_id INTEGER, is_bot INTEGER);
            CREATE TABLE auth_keys(dc_id INTEGER PRIMARY KEY, auth_key BLOB NOT NULL);
            CREATE TABLE peers(family INTEGER NOT NULL, id INTEGER NOT NULL, access_hash INTEGER NOT NULL,
                               kind TEXT NOT NULL, username TEXT, min INTEGER NOT NULL DEFAULT 0,
                               PRIMARY KEY(family, id));
            CREATE TABLE dc_addresses(dc_id INTEGER PRIMARY KEY, host TEXT NOT NULL, port INTEGER NOT NULL);
            CREATE TABLE version(number INTEGER NOT NULL);
            INSERT INTO version VALUES(1);
            INSERT INTO sessions VALUES(2, 12345, 0, zeroblob(256), 1765000000, 5001, 0);)sql";
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    SessionFile file(path());
    StoredSession s = file.load_session();
    EXPECT_EQ(s.home_dc, 2);
    EXPECT_EQ(s.user_id, 5001);
    EXPECT_EQ(s.auth_keys.at(2).size(), 256u);
    EXPECT_TRUE(s.server_state.empty());
    s.server_state[2].server_salt = 77;
    file.save_session(s);
    EXPECT_EQ(file.load_session().server_state.at(2).server_salt, 77);
    EXPECT_EQ(probe_user_id(path()), 5001);
}
