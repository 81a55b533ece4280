#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    cfg_.DataDir = root_ + "/data";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::unique_ptr<store::Store> open() {
    auto s = store::Store::New(cfg_);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
  // Runs SQL directly on the file, as another program or an older version would have left it.
  void exec(const std::string& sql) {
    std::filesystem::create_directories(cfg_.DataDir);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((cfg_.DataDir + "/ssl-plugin.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  static store::Certificate sample(const std::string& domain) {
    store::Certificate c;
    c.Domain = domain;
    c.Email = "a@example.com";
    c.CA = "letsencrypt";
    c.ChallengeType = base::Challenge::DNS01;
    c.Status = store::CertStatus::Idle;
    c.AutoRenew = 1;
    c.RenewBeforeDays = 30;
    return c;
  }

  std::string root_;
  cfg::Config cfg_;
};

TEST_F(StoreTest, NewCreatesPrivateDirectoryAndTables) {
  auto s = open();
  ASSERT_NE(s, nullptr);
  struct stat st{};
  ASSERT_EQ(stat(cfg_.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(s->ListCertificates()->empty());
  EXPECT_TRUE(s->ListLogs(10)->empty());
}

TEST_F(StoreTest, InsertIsGuardedAndStampsTimes) {
  auto s = open();
  auto first = sample("a.example.com");
  first.CreatedAt = 1000;
  auto id = s->InsertCertificate(first);
  ASSERT_TRUE(id);
  EXPECT_EQ(first.CreatedAt, 1000);  // a given creation time is kept
  EXPECT_GT(first.UpdatedAt, 1000);

  auto second = sample("b.example.com");
  auto refused = s->InsertCertificate(second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), store::kCertificateExists));
  EXPECT_EQ(refused.error().text(), "certificate already exists");
  EXPECT_GT(second.CreatedAt, 0);  // stamps stay in the caller's record
  auto all = s->ListCertificates();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Domain, "a.example.com");
  EXPECT_EQ((*all)[0].ID, *id);
}

TEST_F(StoreTest, UpdateKeepsCreationTimeAndMissingIdsAreNoErrors) {
  auto s = open();
  auto rec = sample("old.example.com");
  rec.ID = *s->InsertCertificate(rec);
  int64_t created = rec.CreatedAt;
  rec.Domain = "new.example.com";
  rec.CreatedAt = 1;  // ignored by the update
  rec.Status = store::CertStatus::Issued;
  rec.ExpiresAt = 1800000000;
  rec.LastError = "x<y";
  rec.KeyType = base::KeyType::EC384;
  ASSERT_TRUE(s->UpdateCertificate(rec));
  auto got = s->GetCertificate(rec.ID);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Domain, "new.example.com");
  EXPECT_EQ((*got)->CreatedAt, created);
  EXPECT_EQ((*got)->ExpiresAt, 1800000000);
  EXPECT_EQ((*got)->LastError, "x<y");
  EXPECT_EQ((*got)->KeyType, base::KeyType::EC384);

  auto ghost = sample("ghost");
  ghost.ID = 999;
  EXPECT_TRUE(s->UpdateCertificate(ghost));
  EXPECT_TRUE(s->DeleteCertificate(999));
  auto none = s->GetCertificate(999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(s->DeleteCertificate(rec.ID));
  EXPECT_TRUE(s->ListCertificates()->empty());
}

TEST_F(StoreTest, UpgradeAddsColumnsInOrderAndPrunesToLatestRow) {
  exec(R"sql(
    CREATE TABLE acme_certificate (
      id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT NOT NULL UNIQUE, email TEXT NOT NULL,
      ca_dir_url TEXT DEFAULT 'x', challenge_type TEXT DEFAULT 'dns01', dns_provider TEXT DEFAULT '',
      dns_credentials TEXT DEFAULT '', status TEXT DEFAULT 'idle', cert_path TEXT, key_path TEXT,
      issued_at INTEGER, expires_at INTEGER, last_error TEXT, auto_renew INTEGER DEFAULT 1,
      renew_before_days INTEGER DEFAULT 30, created_at INTEGER, updated_at INTEGER);
    INSERT INTO acme_certificate (domain, email, cert_path, key_path, issued_at, expires_at, last_error,
      created_at, updated_at) VALUES
      ('a.com','e','','',0,0,'',1,500), ('b.com','e','','',0,0,'',1,700), ('c.com','e','','',0,0,'',1,700);
  )sql");
  auto s = open();
  ASSERT_NE(s, nullptr);
  auto all = s->ListCertificates();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Domain, "c.com");  // equal update times: the highest id survives
  EXPECT_EQ((*all)[0].CA, "letsencrypt");
  EXPECT_EQ((*all)[0].EABKid, "");
  EXPECT_EQ((*all)[0].Webroot, "");
  EXPECT_EQ((*all)[0].KeyType, base::KeyType::RSA2048);
  EXPECT_EQ((*all)[0].KeyType.text(), "rsa2048");

  s.reset();
  sqlite3* db = nullptr;
  sqlite3_open((cfg_.DataDir + "/ssl-plugin.db").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('acme_certificate')", -1, &st, nullptr);
  std::vector<std::string> names;
  while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ca", "eab_kid", "eab_hmac", "webroot", "key_type"}));
  ASSERT_NE(open(), nullptr);  // a second start adds nothing more

  // An older binary names its columns: its rows get the default key type, and this one reads them.
  exec("DELETE FROM acme_certificate; INSERT INTO acme_certificate (domain, email, ca, ca_dir_url, challenge_type, "
       "dns_provider, dns_credentials, eab_kid, eab_hmac, webroot, status, cert_path, key_path, issued_at, "
       "expires_at, last_error, auto_renew, renew_before_days, created_at, updated_at) VALUES ('d.com','e','letsencrypt',"
       "'x','dns01','','','','','','idle','','',0,0,'',1,30,1,1)");
  s = open();
  all = s->ListCertificates();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].KeyType.text(), "rsa2048");
}

TEST_F(StoreTest, NullColumnIsAReadError) {
  { auto s = open(); auto rec = sample("n.com"); ASSERT_TRUE(s->InsertCertificate(rec)); }
  exec("UPDATE acme_certificate SET last_error=NULL");
  auto s = open();
  auto all = s->ListCertificates();
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().text().find("last_error"), std::string::npos);
  EXPECT_FALSE(s->GetCertificate(1));
}

// The list is kept in memory between reads; a commit by any connection, this one or another program's, is seen
// by the next read.
TEST_F(StoreTest, ListFollowsEveryCommit) {
  auto s = open();
  auto rec = sample("a.com");
  auto id = s->InsertCertificate(rec);
  ASSERT_TRUE(id);
  ASSERT_EQ(s->ListCertificates()->front().Domain, "a.com");
  exec("UPDATE acme_certificate SET domain='other.com'");
  EXPECT_EQ(s->ListCertificates()->front().Domain, "other.com");
  rec.ID = *id;
  rec.Domain = "own.com";
  ASSERT_TRUE(s->UpdateCertificate(rec));
  EXPECT_EQ(s->ListCertificates()->front().Domain, "own.com");
  exec("DELETE FROM acme_certificate");
  EXPECT_TRUE(s->ListCertificates()->empty());
}

// A file left in WAL mode (by an administrator's sqlite3 session, say) goes back to the rollback journal at
// open; where another connection holds it in WAL the store carries on in WAL. Either way the list follows the
// store's own writes and every other connection's commits.
TEST_F(StoreTest, WALDatabaseListFollowsWritesAndIsSetBack) {
  auto journalMode = [&](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    std::string mode = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    return mode;
  };
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held in WAL by another connection" : "WAL left behind");
    std::filesystem::remove_all(cfg_.DataDir);
    exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((cfg_.DataDir + "/ssl-plugin.db").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    if (held) {
      ASSERT_EQ(sqlite3_exec(other, "SELECT * FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
      sqlite3_close(std::exchange(other, nullptr));
    }

    auto s = open();
    ASSERT_NE(s, nullptr);
    auto rows = s->ListLogs(5);
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(rows->front().Action.text(), "journal_mode");
    EXPECT_EQ(rows->front().Status, held ? base::RowStatus::Failed : base::RowStatus::Success) << rows->front().Detail;

    EXPECT_TRUE(s->ListCertificates()->empty());
    auto rec = sample("a.com");
    auto id = s->InsertCertificate(rec);
    ASSERT_TRUE(id);
    ASSERT_EQ(s->ListCertificates()->size(), 1u);
    ASSERT_TRUE(s->DeleteCertificate(*id));
    EXPECT_TRUE(s->ListCertificates()->empty());
    rec = sample("b.com");
    id = s->InsertCertificate(rec);
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_EQ(s->ListCertificates()->front().Domain, "b.com");

    if (!held) {
      ASSERT_EQ(sqlite3_open((cfg_.DataDir + "/ssl-plugin.db").c_str(), &other), SQLITE_OK);
    }
    EXPECT_EQ(journalMode(other), held ? "wal" : "delete");
    ASSERT_EQ(sqlite3_exec(other, "UPDATE acme_certificate SET domain='c.com'", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(s->ListCertificates()->front().Domain, "c.com");
    sqlite3_close(other);
    s.reset();
    // A file already in the rollback-journal mode gets no pragma and no row.
    if (!held) {
      s = open();
      EXPECT_EQ(s->ListLogs(5)->size(), 1u);
    }
  }
}

TEST_F(StoreTest, LogLimitsAndNewestFirst) {
  auto s = open();
  for (int i = 0; i < 210; ++i) {
    store::LogEntry e{{"d.com", base::Action::Issue, base::RowStatus::Started, std::to_string(i)}};
    ASSERT_TRUE(s->AppendLog(e));
    EXPECT_GT(e.CreatedAt, 0);
  }
  struct Case {
    int64_t n;
    size_t want;
  } cases[] = {{0, 50}, {-1, 50}, {201, 50}, {200, 200}, {1, 1}, {7, 7}};
  for (const auto& c : cases) EXPECT_EQ(s->ListLogs(c.n)->size(), c.want) << c.n;
  EXPECT_EQ((*s->ListLogs(1))[0].Detail, "209");
  exec("INSERT INTO acme_log (domain, action, status, detail, created_at) VALUES ('d','a','s',NULL,1)");
  EXPECT_FALSE(s->ListLogs(5));
}

TEST_F(StoreTest, SettingsReadWriteReplaceAndDelete) {
  auto s = open();
  EXPECT_FALSE(s->GetSetting("k")->has_value());
  ASSERT_TRUE(s->PutSetting("k", "one"));
  ASSERT_TRUE(s->PutSetting("k", "two"));  // replaces, never a second row
  EXPECT_EQ(**s->GetSetting("k"), "two");
  ASSERT_TRUE(s->DeleteSetting("k"));
  ASSERT_TRUE(s->DeleteSetting("k"));  // deleting a missing key is no error
  EXPECT_FALSE(s->GetSetting("k")->has_value());
  ASSERT_TRUE(s->PutSetting("k", "three"));
  s.reset();
  EXPECT_EQ(**open()->GetSetting("k"), "three");  // survives a restart
}

TEST_F(StoreTest, UnwritableDataDirectoryFails) {
  cfg_.DataDir = "/proc/no-such-dir/data";
  EXPECT_FALSE(store::Store::New(cfg_));
}

TEST_F(StoreTest, ClosedStoreFailsOperations) {
  auto s = open();
  s->Close();
  EXPECT_FALSE(s->ListCertificates());
}

}  // namespace
