// The SQLite store: the one certificate configuration, the append-only activity log and the settings table,
// in DataDir/ssl-plugin.db. One connection for the life of the process; statements run one at a time. Every write
// is durable when it returns: committed, and the commit flushed to the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <unordered_map>
#include <vector>

#include "base/activity.h"
#include "base/challenge.h"
#include "base/error.h"
#include "base/key_type.h"
#include "base/word.h"
#include "cfg/config.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// Where a configuration stands: not issued since it was created or changed ("idle"), its certificate
// installed ("issued"; a failed renewal leaves it so), or its last explicit issuance failed ("error").
enum class CertStatus { Unknown, Idle, Issued, Error };

}  // namespace store

// The stored word of each status; the database and the API speak these words, the program the enumeration.
template <>
struct base::WordsOf<store::CertStatus> {
  static constexpr std::pair<store::CertStatus, std::string_view> list[] = {
      {store::CertStatus::Idle, "idle"}, {store::CertStatus::Issued, "issued"}, {store::CertStatus::Error, "error"}};
};

namespace store {

// The one certificate configuration. Its columns, their SQL and which of them the API shows are described
// once, in kCertificateColumns below.
struct Certificate {
  int64_t ID = 0;
  std::string Domain, Email, CA, CADirURL;
  base::Word<base::Challenge> ChallengeType;
  std::string DNSProvider;
  std::string DNSCredentials;  // sealed by the key manager
  std::string EABKid;
  std::string EABHmac;  // sealed by the key manager
  std::string Webroot;
  base::Word<CertStatus> Status;
  std::string CertPath, KeyPath;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string LastError;
  int64_t AutoRenew = 0;
  int64_t RenewBeforeDays = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  base::Word<base::KeyType> KeyType;  // the certificate key an order makes
};

// What sets a column apart, combined with |.
enum ColumnTrait : unsigned {
  kShown = 1,       // in the API's replies; the other columns (secrets, paths) never leave the service
  kAddedLater = 2,  // missing in databases of early versions: added when the store opens
  kRowID = 4,       // numbered by the database, never written
  kInsertOnly = 8,  // written when the row is made, never changed
};

struct CertificateColumn {
  std::string_view name;        // column name, and the key in the API's JSON
  std::string_view definition;  // SQL type, constraints and default, as in the table's schema
  std::variant<std::string Certificate::*, int64_t Certificate::*, base::Word<base::Challenge> Certificate::*,
               base::Word<CertStatus> Certificate::*,
               base::Word<base::KeyType> Certificate::*>
      field;
  unsigned traits = 0;

  bool is(ColumnTrait trait) const { return (traits & trait) != 0; }
};

// The acme_certificate table, in column order.
inline constexpr CertificateColumn kCertificateColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", &Certificate::ID, kShown | kRowID},
    {"domain", "TEXT NOT NULL UNIQUE", &Certificate::Domain, kShown},
    {"email", "TEXT NOT NULL", &Certificate::Email, kShown},
    {"ca", "TEXT DEFAULT 'letsencrypt'", &Certificate::CA, kShown | kAddedLater},
    {"ca_dir_url", "TEXT DEFAULT 'https://acme-v02.api.letsencrypt.org/directory'", &Certificate::CADirURL, kShown},
    {"challenge_type", "TEXT DEFAULT 'dns01'", &Certificate::ChallengeType, kShown},
    {"dns_provider", "TEXT DEFAULT ''", &Certificate::DNSProvider, kShown},
    {"dns_credentials", "TEXT DEFAULT ''", &Certificate::DNSCredentials},
    {"eab_kid", "TEXT DEFAULT ''", &Certificate::EABKid, kAddedLater},
    {"eab_hmac", "TEXT DEFAULT ''", &Certificate::EABHmac, kAddedLater},
    {"webroot", "TEXT DEFAULT ''", &Certificate::Webroot, kAddedLater},
    {"status", "TEXT DEFAULT 'idle'", &Certificate::Status, kShown},
    {"cert_path", "TEXT", &Certificate::CertPath},
    {"key_path", "TEXT", &Certificate::KeyPath},
    {"issued_at", "INTEGER", &Certificate::IssuedAt, kShown},
    {"expires_at", "INTEGER", &Certificate::ExpiresAt, kShown},
    {"last_error", "TEXT", &Certificate::LastError, kShown},
    {"auto_renew", "INTEGER DEFAULT 1", &Certificate::AutoRenew, kShown},
    {"renew_before_days", "INTEGER DEFAULT 30", &Certificate::RenewBeforeDays, kShown},
    {"created_at", "INTEGER", &Certificate::CreatedAt, kShown | kInsertOnly},
    {"updated_at", "INTEGER", &Certificate::UpdatedAt, kShown},
    {"key_type", "TEXT DEFAULT 'rsa2048'", &Certificate::KeyType, kShown | kAddedLater},
};

// A field as it is stored and shown: an enumeration as its word, anything else as it is.
template <typename T>
const T& Stored(const T& field) {
  return field;
}
template <typename E>
const std::string& Stored(const base::Word<E>& word) {
  return word.text();
}

// Calls f with the field of rec that col describes (std::string, int64_t or a Word; const as rec is).
template <typename Rec, typename F>
decltype(auto) VisitColumn(Rec& rec, const CertificateColumn& col, F&& f) {
  return std::visit([&](auto member) -> decltype(auto) { return f(rec.*member); }, col.field);
}

// An activity-log row as stored: the row with its id and time.
struct LogEntry : base::Row {
  int64_t ID = 0;
  int64_t CreatedAt = 0;
};

// Returned by InsertCertificate when a configuration already exists.
inline constexpr base::ErrorKind kCertificateExists{"certificate already exists"};

class Store {
 public:
  // Creates DataDir (0700), opens or creates the database (0600), creates the tables, adds the columns older
  // databases lack and keeps only the most recently updated configuration row. Fails with SQLite's message.
  static base::Result<std::unique_ptr<Store>> New(const cfg::Config& cfg);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; every later call fails with "sqlite: closed database". Closing twice is harmless.
  void Close();
  // Inserts rec only into an empty table, failing with kCertificateExists otherwise. Stamps CreatedAt (when 0)
  // and UpdatedAt in rec, also when the insert fails; returns the new id without setting rec.ID.
  base::Result<int64_t> InsertCertificate(Certificate& rec);
  // Writes every column but id and created_at over the row rec.ID; stamps UpdatedAt in rec. A missing row
  // is no error: nothing changes.
  base::Status UpdateCertificate(Certificate& rec);
  // A missing row is no error.
  base::Status DeleteCertificate(int64_t id);
  // None when there is no such row; a NULL where a value belongs (a damaged row) is an error.
  base::Result<std::optional<Certificate>> GetCertificate(int64_t id);
  // Every row by id: none or one, as this program keeps them. A damaged row fails the whole list. Served from
  // memory until the store itself writes the table or another connection commits to the file (PRAGMA
  // data_version), so the API's most frequent request costs no table read. A database file replaced on disk
  // while the process runs is not followed: it is read at the next start.
  base::Result<std::vector<Certificate>> ListCertificates();
  // Appends one activity-log row; stamps CreatedAt in entry when 0.
  base::Status AppendLog(LogEntry& entry);
  // The newest rows first: n of them when n is 1..200, otherwise 50.
  base::Result<std::vector<LogEntry>> ListLogs(int64_t n);
  // The acme_setting table: one text value per key; a missing key reads as none.
  base::Result<std::optional<std::string>> GetSetting(const std::string& key);
  // Inserts or replaces the key's value.
  base::Status PutSetting(const std::string& key, const std::string& value);
  // A missing key is no error.
  base::Status DeleteSetting(const std::string& key);
  // Frees the connection's page cache; pages are read from the file again when a statement needs them.
  void ReleaseMemory();

 private:
  Store(sqlite3* db, std::string dir) : db_(db), dir_(std::move(dir)) {}
  base::Status migrate();
  base::Result<bool> columnExists(const std::string& table, const std::string& column);

  // After each write statement (each a transaction of its own): the commit reaches the disk.
  void madeDurable() const;
  // A file in WAL mode is set back to the rollback journal, once, at open: the mode the change left ("delete"
  // when it took), or none when the file was not in WAL.
  std::optional<std::string> leaveWAL();
  // Moves with every commit of another connection; none when it cannot be read.
  std::optional<int64_t> dataVersion();
  // Prepared once and reused: the API reads the configuration on every request.
  sqlite3_stmt* prepared(const char* sql);

  std::mutex mu_;  // the one connection: one statement at a time
  sqlite3* db_ = nullptr;
  const std::string dir_;  // the data directory, which holds the database and its journal
  std::unordered_map<const char*, sqlite3_stmt*> statements_;  // keyed by the constant statement texts
  // ListCertificates' rows and the data version they were read at; dropped by the store's own writes.
  std::optional<std::pair<int64_t, std::vector<Certificate>>> listed_;
};

}  // namespace store
