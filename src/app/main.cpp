// The program entry: the version query, then the start sequence. Only this file ends the process.
#include <cstdio>
#include <string_view>

#include "build_stamp.h"
#include "cfg/config.h"
#include "store/keyring.h"
#include "store/store.h"

namespace {

int fatal(const base::Error& err) {
  std::fprintf(stderr, "fatal: %s\n", err.text().c_str());
  return 1;
}

bool isVersionWord(std::string_view arg) { return arg == "-v" || arg == "--version" || arg == "version"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && isVersionWord(argv[1])) {
    std::printf("ssl %s (commit %s, built %s)\n", kVersion, kCommit, kBuildTime);
    return 0;
  }
  const cfg::Config cfg = cfg::Load();
  auto st = store::Store::New(cfg);
  if (!st) return fatal(base::Wrap("初始化数据库失败", st.error()));
  auto km = store::KeyManager::New(cfg);
  if (!km) {
    (*st)->Close();
    return fatal(base::Wrap("初始化密钥失败", km.error()));
  }
  (*st)->Close();
  return 0;
}
