#include "acme/webroot.h"

#include <sys/stat.h>

#include <cctype>

#include "base/files.h"

namespace acme {

bool IsBase64URLToken(const std::string& token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string webrootProvider::ChallengeDir() const {
  return base::JoinPath(base::JoinPath(dir_, ".well-known"), "acme-challenge");
}

base::Status webrootProvider::Present(const std::string&, const std::string& token, const std::string& key_auth) {
  std::string dir = ChallengeDir();
  std::string well_known = base::JoinPath(dir_, ".well-known");
  bool had_well_known = base::PathExists(well_known), had_dir = base::PathExists(dir);
  if (auto st = base::MakeDirs(dir, 0755); !st) return base::FailWrap("创建webroot挑战目录失败", st.error());
  // The web server runs as another user: the directories we make get 0755 whatever the process umask.
  if (!had_well_known) ::chmod(well_known.c_str(), 0755);
  if (!had_dir) ::chmod(dir.c_str(), 0755);
  // The token comes from the CA; only the base64url alphabet may reach the file system.
  if (!IsBase64URLToken(token)) {
    return base::FailWrap("写入HTTP-01挑战令牌失败", base::Error("invalid token " + token));
  }
  if (auto st = base::WriteFileAtomic(base::JoinPath(dir, token), key_auth, 0644); !st)
    return base::FailWrap("写入HTTP-01挑战令牌失败", st.error());
  return {};
}

base::Status webrootProvider::CleanUp(const std::string&, const std::string& token, const std::string&) {
  if (!IsBase64URLToken(token)) return {};  // never written
  auto st = base::RemoveFile(base::JoinPath(ChallengeDir(), token));
  if (!st && !base::Is(st.error(), base::kNotExist)) return st;
  return {};
}

}  // namespace acme
