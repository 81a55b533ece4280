#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <type_traits>

#include "base/files.h"
#include "base/time.h"

namespace store {
namespace {

// The certificate table follows kCertificateColumns; the other two are fixed.
constexpr char kOtherTables[] = R"sql(CREATE TABLE IF NOT EXISTS acme_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT NOT NULL,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  detail TEXT,
  created_at INTEGER
);
CREATE TABLE IF NOT EXISTS acme_setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// The statements on acme_certificate, made once from the column list. Their texts live as long as the
// process, as the store's statement cache (keyed by text address) needs.
struct CertificateSQL {
  std::string schema, get, list, insert, update;

  CertificateSQL() {
    std::string columns, definitions, inserted, marks, assignments;
    for (const auto& col : kCertificateColumns) {
      auto append = [](std::string& list, std::string_view sep, std::string_view item) {
        if (!list.empty()) list += sep;
        list += item;
      };
      append(columns, ", ", col.name);
      append(definitions, ",\n", "  " + std::string(col.name) + " " + std::string(col.definition));
      if (col.is(kRowID)) continue;
      append(inserted, ", ", col.name);
      append(marks, ",", "?");
      if (!col.is(kInsertOnly)) append(assignments, ", ", std::string(col.name) + "=?");
    }
    schema = "\nCREATE TABLE IF NOT EXISTS acme_certificate (\n" + definitions + "\n);\n" + kOtherTables;
    const std::string select = "SELECT " + columns + " FROM acme_certificate";
    get = select + " WHERE id=?";
    list = select + " ORDER BY id";
    insert = "INSERT INTO acme_certificate (" + inserted + ") SELECT " + marks +
             " WHERE NOT EXISTS (SELECT 1 FROM acme_certificate)";
    update = "UPDATE acme_certificate SET " + assignments + " WHERE id=?";
  }
};

const CertificateSQL& certificateSQL() {
  static const CertificateSQL sql;
  return sql;
}

constexpr char kDeleteCertificate[] = "DELETE FROM acme_certificate WHERE id=?";
constexpr char kAppendLog[] = "INSERT INTO acme_log (domain, action, status, detail, created_at) VALUES (?,?,?,?,?)";
constexpr char kListLogs[] = "SELECT id, domain, action, status, detail, created_at FROM acme_log ORDER BY id DESC LIMIT ?";
constexpr char kGetSetting[] = "SELECT value FROM acme_setting WHERE key=?";
constexpr char kPutSetting[] =
    "INSERT INTO acme_setting (key, value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr char kDeleteSetting[] = "DELETE FROM acme_setting WHERE key=?";
// Another program waiting on the file gets a short grace period instead of an immediate "database is locked".
constexpr int kBusyWaitMs = 5000;
// Changes whenever another connection commits to the file; this connection's own writes leave it alone.
constexpr char kDataVersion[] = "PRAGMA data_version";


base::Error dbError(sqlite3* db) { return base::Error(db ? sqlite3_errmsg(db) : "sqlite: closed database"); }

// One statement for the span of an operation. A statement from the store's cache is only reset (its result
// released) at the end; a one-off statement is finalized.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (db_ == nullptr) return;
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  Stmt(sqlite3* db, sqlite3_stmt* cached) : db_(db), stmt_(cached), cached_(true) { rc_ = cached ? SQLITE_OK : SQLITE_ERROR; }
  ~Stmt() {
    if (cached_ && stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else if (!cached_) {
      sqlite3_finalize(stmt_);
    }
  }
  bool ok() const { return db_ != nullptr && rc_ == SQLITE_OK && stmt_ != nullptr; }
  base::Error error() const { return dbError(db_); }
  void bind(int i, const std::string& v) { sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  int step() { return sqlite3_step(stmt_); }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  int rc_ = SQLITE_ERROR;
};

// Column readers that refuse NULL, so a damaged row is an error and never an empty value.
base::Status readText(sqlite3_stmt* s, int col, const char* name, std::string& out) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) {
    return base::Fail(std::string("sql: Scan error on column index ") + std::to_string(col) + ", name \"" + name +
                      "\": converting NULL to string is unsupported");
  }
  const unsigned char* p = sqlite3_column_text(s, col);
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, col)));
  return {};
}

// A stored word as read: a word this program does not know keeps its text.
template <typename E>
base::Status readWord(sqlite3_stmt* s, int col, const char* name, base::Word<E>& out) {
  std::string word;
  base::Status read = readText(s, col, name, word);
  out = base::Word<E>::Read(word);
  return read;
}

base::Status readInt(sqlite3_stmt* s, int col, const char* name, int64_t& out) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) {
    return base::Fail(std::string("sql: Scan error on column index ") + std::to_string(col) + ", name \"" + name +
                      "\": converting NULL to int64 is unsupported");
  }
  out = sqlite3_column_int64(s, col);
  return {};
}

base::Result<Certificate> scanCertificate(sqlite3_stmt* s) {
  Certificate c;
  int col = 0;
  for (const auto& column : kCertificateColumns) {
    const std::string name(column.name);
    base::Status st = VisitColumn(c, column, [&]<typename T>(T& field) {
      if constexpr (std::is_same_v<T, int64_t>) {
        return readInt(s, col, name.c_str(), field);
      } else if constexpr (std::is_same_v<T, std::string>) {
        return readText(s, col, name.c_str(), field);
      } else {
        return readWord(s, col, name.c_str(), field);
      }
    });
    if (!st) return base::Fail(st.error());
    ++col;
  }
  return c;
}

// Binds the columns that the statement writes (insert: all but id; update: also not created_at, then the id).
void bindCertificate(Stmt& s, const Certificate& c, bool update) {
  int i = 1;
  for (const auto& column : kCertificateColumns) {
    if (column.is(kRowID) || (update && column.is(kInsertOnly))) continue;
    VisitColumn(c, column, [&](const auto& field) { s.bind(i++, Stored(field)); });
  }
  if (update) s.bind(i, c.ID);
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::New(const cfg::Config& cfg) {
  if (auto st = base::MakeDirs(cfg.DataDir, 0700); !st) return base::Fail(st.error());
  std::string path = cfg.DatabasePath();
  // It holds sealed secrets: only the owner may read it, whether it is new or was made by an older version.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(std::string("unable to open database file: ") + sqlite3_errstr(rc));
    if (db) err = dbError(db);
    sqlite3_close(db);
    return base::Fail(std::move(err));
  }
  sqlite3_busy_timeout(db, kBusyWaitMs);
  std::unique_ptr<Store> s(new Store(db, cfg.DataDir));
  const std::optional<std::string> left_wal = s->leaveWAL();
  if (sqlite3_exec(db, certificateSQL().schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    base::Error err = dbError(db);
    s->Close();
    return base::Fail(std::move(err));
  }
  if (auto st = s->migrate(); !st) {
    s->Close();
    return base::Fail(st.error());
  }
  if (left_wal) {
    const bool done = *left_wal == "delete";
    LogEntry row{{"", base::Action::JournalMode, base::SucceededIf(done),
                  done ? "wal → delete" : "wal, unchanged: " + (left_wal->empty() ? "error" : *left_wal)}};
    (void)s->AppendLog(row);
  }
  return s;
}

Store::~Store() { Close(); }

void Store::madeDurable() const {
  // The commit of a rollback-journal database is the deletion of its journal: a name change, which survives a
  // power cut only once the directory is flushed.
  base::SyncDir(dir_);
}

sqlite3_stmt* Store::prepared(const char* sql) {
  if (db_ == nullptr) return nullptr;
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return nullptr;
  statements_.emplace(sql, stmt);
  return stmt;
}

void Store::Close() {
  std::lock_guard lock(mu_);
  listed_.reset();
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

std::optional<std::string> Store::leaveWAL() {
  // The rollback journal is the library's default, which the durability rule above (the journal's deletion
  // is the commit) assumes. A file left in WAL by another tool goes back to it; when another connection
  // holds the file the change fails and the store carries on in WAL, where data_version still sees commits.
  auto mode = [this](const char* sql) {
    Stmt s(db_, sql);
    std::string out;
    if (s.ok() && s.step() == SQLITE_ROW) (void)readText(s.get(), 0, "journal_mode", out);
    return out;
  };
  if (mode("PRAGMA journal_mode") != "wal") return std::nullopt;
  // Held elsewhere, the file stays in WAL: no reason to hold up the start for the busy wait.
  sqlite3_busy_timeout(db_, 0);
  std::string now = mode("PRAGMA journal_mode=DELETE");
  sqlite3_busy_timeout(db_, kBusyWaitMs);
  return now;
}

std::optional<int64_t> Store::dataVersion() {
  Stmt s(db_, prepared(kDataVersion));
  if (!s.ok() || s.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(s.get(), 0);
}

base::Result<bool> Store::columnExists(const std::string& table, const std::string& column) {
  std::string sql = "PRAGMA table_info(" + table + ")";
  Stmt s(db_, sql.c_str());
  if (!s.ok()) return base::Fail(s.error());
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(s.get(), 1);
    if (name != nullptr && column == reinterpret_cast<const char*>(name)) return true;
  }
  if (rc != SQLITE_DONE) return base::Fail(s.error());
  return false;
}

base::Status Store::migrate() {
  std::lock_guard lock(mu_);
  for (const auto& column : kCertificateColumns) {
    if (!column.is(kAddedLater)) continue;
    const std::string name(column.name);
    auto exists = columnExists("acme_certificate", name);
    if (!exists) return base::Fail(exists.error());
    if (*exists) continue;
    std::string sql = "ALTER TABLE acme_certificate ADD COLUMN " + name + " " + std::string(column.definition);
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return base::Fail(dbError(db_));
  }
  const char* prune =
      "DELETE FROM acme_certificate WHERE id NOT IN "
      "(SELECT id FROM acme_certificate ORDER BY updated_at IS NULL, updated_at DESC, id DESC LIMIT 1)";
  if (sqlite3_exec(db_, prune, nullptr, nullptr, nullptr) != SQLITE_OK) return base::Fail(dbError(db_));
  return {};
}

base::Result<int64_t> Store::InsertCertificate(Certificate& rec) {
  int64_t now = base::UnixNow();
  if (rec.CreatedAt == 0) rec.CreatedAt = now;
  rec.UpdatedAt = now;
  std::lock_guard lock(mu_);
  listed_.reset();
  Stmt s(db_, prepared(certificateSQL().insert.c_str()));
  if (!s.ok()) return base::Fail(s.error());
  bindCertificate(s, rec, false);
  if (s.step() != SQLITE_DONE) return base::Fail(s.error());
  madeDurable();
  if (sqlite3_changes(db_) == 0) return base::Fail(kCertificateExists);
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

base::Status Store::UpdateCertificate(Certificate& rec) {
  rec.UpdatedAt = base::UnixNow();
  std::lock_guard lock(mu_);
  listed_.reset();
  Stmt s(db_, prepared(certificateSQL().update.c_str()));
  if (!s.ok()) return base::Fail(s.error());
  bindCertificate(s, rec, true);
  if (s.step() != SQLITE_DONE) return base::Fail(s.error());
  madeDurable();
  return {};
}

base::Status Store::DeleteCertificate(int64_t id) {
  std::lock_guard lock(mu_);
  listed_.reset();
  Stmt s(db_, prepared(kDeleteCertificate));
  if (!s.ok()) return base::Fail(s.error());
  s.bind(1, id);
  if (s.step() != SQLITE_DONE) return base::Fail(s.error());
  madeDurable();
  return {};
}

void Store::ReleaseMemory() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

base::Result<std::optional<Certificate>> Store::GetCertificate(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, prepared(certificateSQL().get.c_str()));
  if (!s.ok()) return base::Fail(s.error());
  s.bind(1, id);
  int rc = s.step();
  if (rc == SQLITE_DONE) return std::optional<Certificate>();
  if (rc != SQLITE_ROW) return base::Fail(s.error());
  auto c = scanCertificate(s.get());
  if (!c) return base::Fail(c.error());
  return std::optional<Certificate>(std::move(*c));
}

base::Result<std::vector<Certificate>> Store::ListCertificates() {
  std::lock_guard lock(mu_);
  // Read before the rows: a commit between the two leaves rows newer than the version, read again next time.
  const std::optional<int64_t> version = dataVersion();
  if (listed_ && version == listed_->first) return listed_->second;
  Stmt s(db_, prepared(certificateSQL().list.c_str()));
  if (!s.ok()) return base::Fail(s.error());
  std::vector<Certificate> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    auto c = scanCertificate(s.get());
    if (!c) return base::Fail(c.error());
    out.push_back(std::move(*c));
  }
  if (rc != SQLITE_DONE) return base::Fail(s.error());
  if (version) listed_.emplace(*version, out);
  return out;
}

base::Status Store::AppendLog(LogEntry& e) {
  if (e.CreatedAt == 0) e.CreatedAt = base::UnixNow();
  std::lock_guard lock(mu_);
  Stmt s(db_, prepared(kAppendLog));
  if (!s.ok()) return base::Fail(s.error());
  s.bind(1, e.Domain);
  s.bind(2, e.Action.text());
  s.bind(3, e.Status.text());
  s.bind(4, e.Detail);
  s.bind(5, e.CreatedAt);
  if (s.step() != SQLITE_DONE) return base::Fail(s.error());
  madeDurable();
  return {};
}

base::Result<std::vector<LogEntry>> Store::ListLogs(int64_t n) {
  int64_t limit = (n >= 1 && n <= 200) ? n : 50;
  std::lock_guard lock(mu_);
  Stmt s(db_, prepared(kListLogs));
  if (!s.ok()) return base::Fail(s.error());
  s.bind(1, limit);
  std::vector<LogEntry> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    LogEntry e;
    base::Status st = readInt(s.get(), 0, "id", e.ID);
    if (st) st = readText(s.get(), 1, "domain", e.Domain);
    if (st) st = readWord(s.get(), 2, "action", e.Action);
    if (st) st = readWord(s.get(), 3, "status", e.Status);
    if (st) st = readText(s.get(), 4, "detail", e.Detail);
    if (st) st = readInt(s.get(), 5, "created_at", e.CreatedAt);
    if (!st) return base::Fail(st.error());
    out.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return base::Fail(s.error());
  return out;
}

base::Result<std::optional<std::string>> Store::GetSetting(const std::string& key) {
  std::lock_guard lock(mu_);
  Stmt s(db_, prepared(kGetSetting));
  if (!s.ok()) return base::Fail(s.error());
  s.bind(1, key);
  int rc = s.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return base::Fail(s.error());
  std::string value;
  if (auto st = readText(s.get(), 0, "value", value); !st) return base::Fail(st.error());
  return std::optional<std::string>(std::move(value));
}

base::Status Store::PutSetting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  Stmt s(db_, prepared(kPutSetting));
  if (!s.ok()) return base::Fail(s.error());
  s.bind(1, key);
  s.bind(2, value);
  if (s.step() != SQLITE_DONE) return base::Fail(s.error());
  madeDurable();
  return {};
}

base::Status Store::DeleteSetting(const std::string& key) {
  std::lock_guard lock(mu_);
  Stmt s(db_, prepared(kDeleteSetting));
  if (!s.ok()) return base::Fail(s.error());
  s.bind(1, key);
  if (s.step() != SQLITE_DONE) return base::Fail(s.error());
  madeDurable();
  return {};
}

}  // namespace store
