// Runs the real binary: the version query and the fatal start paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "store/store.h"

#include <netinet/in.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace {

const std::string kBinary = std::string(SSL_BINARY_DIR) + "/src/app/ssl-plugin";

base::CommandOutcome run(const std::vector<std::string>& env_and_args) {
  std::vector<std::string> argv = {"env", "-i"};
  argv.insert(argv.end(), env_and_args.begin(), env_and_args.end());
  return base::RunCommand(argv, 20s);
}

TEST(Main, VersionWordsPrintStampAndTouchNothing) {
  for (const char* word : {"-v", "--version", "version"}) {
    auto r = run({"APP_DATA_DIR=/nonexistent/never/created", kBinary, word});
    EXPECT_FALSE(r.Error.has_value()) << word;
    EXPECT_EQ(r.Output, "ssl 0.2.0 (commit local, built 2026-09-10T01:36:59Z)");
  }
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/never"));
}

TEST(Main, UnwritableDataDirectoryIsOneFatalLine) {
  char tmpl[] = "/tmp/main-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  ASSERT_TRUE(base::WriteFileAtomic(root + "/file", "", 0600));
  // A data directory below a regular file can never be created; "-V" is no version word.
  auto r = run({"APP_DATA_DIR=" + root + "/file/data", kBinary, "-V"});
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->text(), "exit status 1");
  EXPECT_EQ(r.Output, "fatal: 初始化数据库失败: mkdir " + root + "/file: not a directory");
  std::filesystem::remove_all(root);
}

TEST(Main, ForeignKeyFileIsFatal) {
  char tmpl[] = "/tmp/main-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  ASSERT_TRUE(base::MakeDirs(root + "/data", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/data/master.key", std::string(80, 'A'), 0600));
  auto r = run({"APP_DATA_DIR=" + root + "/data", "APP_PORT_WEB=1", kBinary, "something", "--version"});
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Output, "fatal: 初始化密钥失败: master.key解密失败（设备身份变化？）");
  std::filesystem::remove_all(root);
}

TEST(Main, PortInUseIsFatalAfterListeningLineAndRecoveryWarning) {
  char tmpl[] = "/tmp/main-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  // An issued configuration whose archive is missing: recovery fails with a warning, the start goes on.
  cfg::Config cfg;
  cfg.DataDir = root + "/data";
  {
    auto st = store::Store::New(cfg);
    ASSERT_TRUE(st);
    store::Certificate rec;
    rec.Domain = "gone.example.com";
    rec.Email = "e";
    rec.Status = store::CertStatus::Issued;
    ASSERT_TRUE((*st)->InsertCertificate(rec));
  }
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(sock, 1);
  std::string port = std::to_string(ntohs(addr.sin_port));

  auto r = run({"APP_DATA_DIR=" + cfg.DataDir, "APP_PORT_WEB=" + port, "APP_LISTEN_ADDR=0.0.0.0", kBinary});
  close(sock);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->text(), "exit status 1");
  const std::string warning = "warning: 启动恢复证书失败: 读取归档证书失败: open " + cfg.DataDir +
                              "/certs/gone.example.com/fullchain.pem: no such file or directory";
  EXPECT_NE(r.Output.find(warning), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("[ssl] listening on 127.0.0.1:" + port), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("\nfatal: "), std::string::npos) << r.Output;
  std::filesystem::remove_all(root);
}

}  // namespace
