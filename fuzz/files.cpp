// The files the plug-in reads back from its data directory, which anything with access to the router's disk
// may have changed: the kept certificate and the pending order (its key sealed). The input is written to both
// on a tmpfs and read back.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "acme/pending_order.h"
#include "deployer/cert_files.h"
#include "store/keyring.h"

namespace {

cfg::Config scratchConfig() {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/fuzz-files-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  cfg::Config cfg;
  cfg.DataDir = tmpl;
  return cfg;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const cfg::Config cfg = scratchConfig();
  static const store::KeyManager keys(store::Key256{1, 2, 3});
  put(cfg.KeptCertPath(), data, size);
  put(cfg.PendingOrderPath(), data, size);
  (void)deployer::CertFiles(cfg).LoadKept();
  (void)acme::PendingOrderFile(cfg.PendingOrderPath(), keys).Load();
  return 0;
}
