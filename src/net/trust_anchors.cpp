#include "net/trust_anchors.h"

#include <unistd.h>

#include <filesystem>

namespace net {
namespace {

bool readableFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0;
}

bool readableDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && ::access(path.c_str(), R_OK | X_OK) == 0;
}

}  // namespace

base::Result<TrustAnchors> LocateTrustAnchors(const std::string& file_setting, const std::string& dir_setting,
                                              const std::vector<std::string>& bundles) {
  if (!file_setting.empty()) {
    if (!readableFile(file_setting))
      return base::Fail(base::Error("no trusted CA certificates: SSL_CERT_FILE " + file_setting +
                                        " is not a readable file",
                                    &kNoTrustAnchors));
    return TrustAnchors{file_setting, ""};
  }
  if (!dir_setting.empty()) {
    if (!readableDir(dir_setting))
      return base::Fail(base::Error("no trusted CA certificates: SSL_CERT_DIR " + dir_setting +
                                        " is not a readable directory",
                                    &kNoTrustAnchors));
    return TrustAnchors{"", dir_setting};
  }
  for (const auto& bundle : bundles) {
    if (readableFile(bundle)) return TrustAnchors{bundle, ""};
  }
  return base::Fail(base::Error(
      "no trusted CA certificates: no CA bundle found; install one at /etc/ssl/certs/ca-certificates.crt or "
      "name it with SSL_CERT_FILE",
      &kNoTrustAnchors));
}

}  // namespace net
