#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "fixtures/nginx/test_cert.h"
#include "net/test/test_http_server.h"

using namespace std::chrono_literals;

namespace {

using testhttp::SeenRequest;
using testhttp::ServerReply;
using testhttp::TestServer;

TEST(HttpClientTest, SendsBodyHeadersAndBasicAuth) {
  TestServer srv([](const SeenRequest& req, ServerReply& res) {
    res.status = 201;
    res.headers = {{"Replay-Nonce", "n1"}};
    res.body = req.header("Authorization") + "|" + req.header("Content-Type") + "|" + req.body + "|" +
               req.header("Accept-Encoding");
  });
  net::HttpClient client(cfg::Outgoing{});
  net::HttpRequest req{.method = "POST", .url = srv.url("/echo"), .headers = {{"Content-Type", "application/json"}},
                       .body = "{\"a\":1}", .basic_user = "u", .basic_password = "p"};
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "Basic dTpw|application/json|{\"a\":1}|");  // no compression is asked for
  EXPECT_EQ(r->Header("replay-nonce"), "n1");
}

TEST(HttpClientTest, TimeoutAndRefusedConnectionAreErrors) {
  TestServer srv([](const SeenRequest&, ServerReply& res) {
    std::this_thread::sleep_for(2s);
    res.body = "late";
  });
  net::HttpClient client(cfg::Outgoing{});
  auto started = std::chrono::steady_clock::now();
  auto slow = client.Do({.url = srv.url("/slow"), .timeout = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::kTimedOut));
  EXPECT_TRUE(slow.error().text().starts_with("Get \"" + srv.url("/slow") + "\": ")) << slow.error().text();
  auto refused = client.Do({.method = "POST", .url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Post \"http://127.0.0.1:1/x\": "));
}

// Tokens in a URL's query or user-info never reach an error text.
TEST(HttpClientTest, ErrorsNameTheURLWithoutQueryOrUserInfo) {
  net::HttpClient client(cfg::Outgoing{});
  auto r = client.Do({.method = "POST", .url = "http://alice:s3cret@127.0.0.1:1/hook?token=t0ken#frag"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Post \"http://127.0.0.1:1/hook\": ")) << r.error().text();
  EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos);
  EXPECT_EQ(r.error().text().find("t0ken"), std::string::npos);
}

// Replies are taken as sent, never inflated, and refused above the cap: a small compressed reply cannot
// blow up memory.
TEST(HttpClientTest, RepliesAreCappedAndNotDecompressed) {
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00", 23);
  TestServer srv([&](const SeenRequest& req, ServerReply& res) {
    if (req.path == "/big") {
      res.body = std::string(net::kMaxReplyBytes + 1, 'x');
    } else if (req.path == "/big-chunked") {
      res.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 20; ++i) res.raw += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
      res.raw += "0\r\n\r\n";
    } else {
      res.headers = {{"Content-Encoding", "gzip"}};
      res.body = gz;
    }
  });
  net::HttpClient client(cfg::Outgoing{});
  auto zipped = client.Do({.url = srv.url("/gz")});
  ASSERT_TRUE(zipped) << zipped.error().text();
  EXPECT_EQ(zipped->body, gz);
  for (const char* path : {"/big", "/big-chunked"}) {
    auto big = client.Do({.url = srv.url(path)});
    ASSERT_FALSE(big) << path;
    EXPECT_NE(big.error().text().find("reply larger than"), std::string::npos) << big.error().text();
  }
}

// The peer's name is checked by OpenSSL's RFC 6125 rules: subject alternative names only, no fallback to the
// common name when they exist.
TEST(HttpClientTest, PeerNameIsCheckedAgainstSubjectAltNames) {
  struct Case {
    fixtures::CertFields fields;
    std::string host;
    bool ok;
  } cases[] = {
      {{.dns_names = {"localhost"}}, "localhost", true},
      {{.ips = {"127.0.0.1"}}, "127.0.0.1", true},
      {{.dns_names = {"other.test"}, .common_name = "localhost"}, "localhost", false},
      {{.dns_names = {"localhost"}}, "127.0.0.1", false},
  };
  for (const auto& tc : cases) {
    auto cert = fixtures::MakeCert(tc.fields);
    char path[] = "/tmp/http-client-ca-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << cert.chain_pem;
    TestServer srv([](const SeenRequest&, ServerReply& res) { res.body = "hello"; }, cert.chain_pem, cert.key_pem);
    net::HttpClient client(cfg::Outgoing{.CABundle = path});
    auto r = client.Do({.url = "https://" + tc.host + ":" + std::to_string(srv.port()) + "/", .timeout = 5s});
    std::remove(path);
    EXPECT_EQ(bool(r), tc.ok) << tc.host << " " << (r ? r->body : r.error().text());
    if (!tc.ok && !r) {
      EXPECT_NE(r.error().text().find("certificate verification failed"), std::string::npos) << r.error().text();
    }
  }
}

}  // namespace
