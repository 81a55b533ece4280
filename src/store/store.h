// The SQLite store: the one certificate configuration, the append-only activity log and the settings table,
// in DataDir/ssl-plugin.db. One connection for the life of the process; statements run one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "cfg/config.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

struct Certificate {
  int64_t ID = 0;
  std::string Domain, Email, CA, CADirURL, ChallengeType, DNSProvider, DNSCredentials, EABKid, EABHmac,
      Webroot, Status, CertPath, KeyPath;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string LastError;
  int64_t AutoRenew = 0;
  int64_t RenewBeforeDays = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct LogEntry {
  int64_t ID = 0;
  std::string Domain, Action, Status, Detail;
  int64_t CreatedAt = 0;
};

// Returned by InsertCertificate when a configuration already exists.
inline constexpr base::ErrorKind kCertificateExists{"certificate already exists"};

// The directory address of the default CA, used as the column default of ca_dir_url.
inline constexpr char kDefaultCADirURL[] = "https://acme-v02.api.letsencrypt.org/directory";

class Store {
 public:
  // Creates DataDir (0700), opens or creates the database, creates the tables and upgrades them.
  static base::Result<std::unique_ptr<Store>> New(const cfg::Config& cfg);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Close();
  // Inserts only into an empty table; stamps CreatedAt (when 0) and UpdatedAt in rec. Returns the new id.
  base::Result<int64_t> InsertCertificate(Certificate& rec);
  base::Status UpdateCertificate(Certificate& rec);
  base::Status DeleteCertificate(int64_t id);
  base::Result<std::optional<Certificate>> GetCertificate(int64_t id);
  base::Result<std::vector<Certificate>> ListCertificates();
  base::Status AppendLog(LogEntry& entry);
  // 1..200 rows as asked, otherwise 50; newest first.
  base::Result<std::vector<LogEntry>> ListLogs(int64_t n);
  // The acme_setting table: one text value per key; a missing key reads as none.
  base::Result<std::optional<std::string>> GetSetting(const std::string& key);
  base::Status PutSetting(const std::string& key, const std::string& value);
  base::Status DeleteSetting(const std::string& key);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  base::Status migrate();
  base::Result<bool> columnExists(const std::string& table, const std::string& column);

  // Prepared once and reused: the API reads the configuration on every request.
  sqlite3_stmt* prepared(const char* sql);

  std::mutex mu_;  // the one connection: one statement at a time
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;  // keyed by the constant statement texts
};

}  // namespace store
