// The certificate files of the device and the one place that reads and writes them:
// - the served pair: the web server's "server.crt" (the chain) and "server.key" in the SSL directory, and the
//   backup pair "server.crt.bak"/"server.key.bak" of the pair served before the last installation;
// - the archive: "fullchain.pem" and "key.pem" in the data directory's archive directory of the domain, the
//   last certificate installed, from which a start restores the served pair;
// - the kept certificate: one issued certificate that could not be installed yet (cfg::Config::KeptCertPath()).
//
// Every pair changes as one (base::ReplacePair): a crash at any moment leaves both old files or both new ones
// once RecoverServed/RecoverArchives have run at the next start, so no certificate is ever read beside a key
// that is not its own. Private keys are written 0600, certificates 0644; the archive's directories 0700. Nothing
// here logs or decides what a failure means: callers do (an archive that cannot be written never fails an
// installation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cfg/config.h"
#include "net/certificate.h"

namespace deployer {

// The chain's first certificate and the private key form a usable pair (what a TLS server would load); the
// errors are net::KeyMatches'.
base::Status checkKeyPair(const std::string& chain, const std::string& key);

struct CertKeyPair {
  std::string Chain;  // PEM, leaf first
  std::string Key;    // PEM
  // What the chain says, read with the files (net::LeafRule::FirstReadable for the archive); none when the
  // chain holds no readable certificate.
  std::optional<net::LeafCertificate> Leaf;
};

// An issued certificate that is not installed yet, and what it was ordered for.
struct KeptCertificate {
  int64_t ID = 0;
  std::string Domain, CA, ChallengeType;
  std::string KeyType;  // the stored word; a file written before the choice existed holds an RSA 2048 key
  int64_t ExpiresAt = 0;
  std::string Fullchain, PrivateKey;
};

// One repair that start-up recovery made, for the activity log.
struct Repair {
  bool OK = true;
  std::string Text;
};

class CertFiles {
 public:
  explicit CertFiles(const cfg::Config& cfg) : cfg_(cfg) {}

  // The served pair, read once, when it is a usable pair (its key is its leaf's); none otherwise.
  std::optional<CertKeyPair> ReadServed() const;
  // The served pair. Errors of these four carry the texts the installation reports.
  std::string ServedCertPath() const;
  std::string ServedKeyPath() const;
  base::Status MakeServedDir() const;
  // Copies the served pair to the backup pair. False (and no backup written) when nothing is served or the
  // served files do not belong together: such a pair is never one to go back to.
  base::Result<bool> BackupServed() const;
  // failed_part as base::ReplacePair gives it: 0 when the certificate could not be written, 1 the key.
  base::Status WriteServed(const std::string& chain, const std::string& key, int* failed_part) const;
  // Puts the backup pair back when it is a usable pair: true when it was put back, false when there is no
  // usable backup (nothing changed), an error with its reason when writing it failed (the served pair is then
  // the one the failed installation wrote, or the old one where the replacement never started).
  base::Result<bool> RestoreServed() const;
  // Completes interrupted replacements of the served and backup pairs: one repair per pair that had one.
  std::vector<Repair> RecoverServed() const;
  // Removes temporary files that interrupted writes left in the SSL directory; returns how many.
  int RemoveServedTemps() const;

  // The archive. SaveArchive refuses a domain that is not one path element ("域名包含非法字符: <domain>").
  base::Status SaveArchive(const std::string& domain, const std::string& chain, const std::string& key) const;
  // Both files, and the chain's leaf; errors read "读取归档证书失败: ..." or "读取归档私钥失败: ...".
  base::Result<CertKeyPair> ReadArchive(const std::string& domain) const;
  // The archived chain alone, when there is one.
  std::optional<std::string> ArchivedChain(const std::string& domain) const;
  // Completes interrupted archive writes (one repair per domain that had one) and removes temporary files of
  // interrupted writes there; *temps_removed is increased by their number.
  std::vector<Repair> RecoverArchives(int* temps_removed) const;

  // The kept certificate, written whole (0600: it holds the private key). A file that is not one of ours as
  // written reads as absent.
  base::Status SaveKept(const KeptCertificate& kept) const;
  std::optional<KeptCertificate> LoadKept() const;
  bool HasKept() const;
  // No kept certificate afterwards is success, whether there was one or not.
  base::Status DropKept() const;

 private:
  const cfg::Config& cfg_;
};

}  // namespace deployer
