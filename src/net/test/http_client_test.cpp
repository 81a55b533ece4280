#include "net/http_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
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

// A CA bundle file holding one certificate, removed with the object.
struct TrustFile {
  explicit TrustFile(const std::string& pem) {
    char tmpl[] = "/tmp/http-client-ca-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    std::ofstream(path) << pem;
  }
  ~TrustFile() { std::remove(path.c_str()); }
  std::string path;
};

TEST(HttpClientTest, SendsBodyHeadersAndBasicAuth) {
  TestServer srv([](const SeenRequest& req, ServerReply& res) {
    res.Status = 201;
    res.Headers = {{"Replay-Nonce", "n1"}};
    res.Body = req.header("Authorization") + "|" + req.header("Content-Type") + "|" + req.body + "|" +
               req.header("Accept-Encoding");
  });
  net::HttpClient client(cfg::Outgoing{});
  net::HttpRequest req{.Method = "POST", .URL = srv.url("/echo"), .Headers = {{"Content-Type", "application/json"}},
                       .Body = "{\"a\":1}", .BasicUser = "u", .BasicPassword = "p"};
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(r->Body, "Basic dTpw|application/json|{\"a\":1}|");  // no compression is asked for
  EXPECT_EQ(r->Header("replay-nonce"), "n1");
}

TEST(HttpClientTest, TimeoutAndRefusedConnectionAreErrors) {
  TestServer srv([](const SeenRequest&, ServerReply& res) {
    std::this_thread::sleep_for(2s);
    res.Body = "late";
  });
  net::HttpClient client(cfg::Outgoing{});
  auto started = std::chrono::steady_clock::now();
  auto slow = client.Do({.URL = srv.url("/slow"), .Timeout = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::kTimedOut));
  EXPECT_TRUE(slow.error().text().starts_with("Get \"" + srv.url("/slow") + "\": ")) << slow.error().text();
  auto refused = client.Do({.Method = "POST", .URL = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Post \"http://127.0.0.1:1/x\": "));
}

// Tokens in a URL's query or user-info never reach an error text.
TEST(HttpClientTest, ErrorsNameTheURLWithoutQueryOrUserInfo) {
  net::HttpClient client(cfg::Outgoing{});
  auto r = client.Do({.Method = "POST", .URL = "http://alice:s3cret@127.0.0.1:1/hook?token=t0ken#frag"});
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
      res.Body = std::string(net::kMaxReplyBytes + 1, 'x');
    } else if (req.path == "/big-chunked") {
      res.Raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 20; ++i) res.Raw += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
      res.Raw += "0\r\n\r\n";
    } else {
      res.Headers = {{"Content-Encoding", "gzip"}};
      res.Body = gz;
    }
  });
  net::HttpClient client(cfg::Outgoing{});
  auto zipped = client.Do({.URL = srv.url("/gz")});
  ASSERT_TRUE(zipped) << zipped.error().text();
  EXPECT_EQ(zipped->Body, gz);
  for (const char* path : {"/big", "/big-chunked"}) {
    auto big = client.Do({.URL = srv.url(path)});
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
    TrustFile ca(cert.chain_pem);
    TestServer srv([](const SeenRequest&, ServerReply& res) { res.Body = "hello"; }, cert.chain_pem, cert.key_pem);
    net::HttpClient client(cfg::Outgoing{.CABundle = ca.path});
    auto r = client.Do({.URL = "https://" + tc.host + ":" + std::to_string(srv.port()) + "/", .Timeout = 5s});
    EXPECT_EQ(bool(r), tc.ok) << tc.host << " " << (r ? r->Body : r.error().text());
    if (!tc.ok && !r) {
      EXPECT_NE(r.error().text().find("certificate verification failed"), std::string::npos) << r.error().text();
    }
  }
}

// One client serves one operation: its requests to one host share one TLS connection, whatever their method,
// and the connection ends with the client (or at once when a request asks for that).
TEST(HttpClientTest, OneOperationKeepsOneConnectionPerHost) {
  auto cert = fixtures::MakeCert(fixtures::CertFields{.ips = {"127.0.0.1"}});
  TrustFile ca(cert.chain_pem);
  TestServer srv([](const SeenRequest& req, ServerReply& res) { res.Body = req.method + " " + req.body; },
                 cert.chain_pem, cert.key_pem);
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port());
  {
    net::HttpClient client(cfg::Outgoing{.CABundle = ca.path});
    for (const char* method : {"GET", "HEAD", "POST", "POST", "GET", "PUT", "DELETE"}) {
      auto r = client.Do({.Method = method, .URL = url + "/x", .Body = method == std::string("POST") ? "b" : ""});
      ASSERT_TRUE(r) << method << ": " << r.error().text();
      EXPECT_EQ(r->Body, method == std::string("HEAD") ? "" : method == std::string("POST") ? "POST b" : method + std::string(" "));
    }
    EXPECT_EQ(srv.accepted(), 1);
    ASSERT_TRUE(client.Do({.URL = url + "/last", .KeepConnection = false}));
    ASSERT_TRUE(client.Do({.URL = url + "/again"}));
    EXPECT_EQ(srv.accepted(), 2);
  }
  net::HttpClient next_operation(cfg::Outgoing{.CABundle = ca.path});
  ASSERT_TRUE(next_operation.Do({.URL = url + "/x"}));
  EXPECT_EQ(srv.accepted(), 3);
}

// A kept connection that the server closed while it was idle is replaced before anything is sent on it, so
// even a request that is never repeated goes through. One that breaks after the request went out, before any
// reply, is sent again on a new connection only when that is safe.
TEST(HttpClientTest, BrokenKeptConnectionsAndRepeats) {
  struct Case {
    const char* name;
    std::string method;
    bool repeatable;
    bool drop;  // the server ends the kept connection on reading the request instead of answering
    bool ok;
    int times_sent;
  } cases[] = {
      {"closed while idle, POST", "POST", false, false, true, 1},
      {"closed while idle, GET", "GET", false, false, true, 1},
      {"no reply, GET", "GET", false, true, true, 2},
      {"no reply, POST-as-GET", "POST", true, true, true, 2},
      {"no reply, POST", "POST", false, true, false, 1},
  };
  for (const auto& tc : cases) {
    std::atomic<int> sent{0};
    TestServer srv([&](const SeenRequest& req, ServerReply& res) {
      if (req.path == "/first") {
        res.Close = !tc.drop;  // ends the connection after answering, without saying so
        return;
      }
      if (++sent == 1 && tc.drop) res.Drop = true;
      res.Body = "done";
    });
    net::HttpClient client(cfg::Outgoing{});
    ASSERT_TRUE(client.Do({.URL = srv.url("/first")}));
    std::this_thread::sleep_for(50ms);  // the server's close has arrived
    auto r = client.Do({.Method = tc.method, .URL = srv.url("/second"), .Body = "x", .Repeatable = tc.repeatable});
    EXPECT_EQ(bool(r), tc.ok) << tc.name << ": " << (r ? r->Body : r.error().text());
    if (!r) {
      EXPECT_NE(r.error().text().find("connection closed while reading the reply"), std::string::npos) << tc.name;
    }
    EXPECT_EQ(sent, tc.times_sent) << tc.name;
    EXPECT_EQ(srv.accepted(), tc.ok ? 2 : 1) << tc.name;
  }
}

// Interim replies (100 Continue, 103 Early Hints) announce the final one; they are never the answer.
TEST(HttpClientTest, InterimRepliesAreSkipped) {
  TestServer srv([](const SeenRequest&, ServerReply& res) {
    res.Raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
              "HTTP/1.1 201 Created\r\nLocation: /o/1\r\nContent-Length: 2\r\n\r\nok";
  });
  net::HttpClient client(cfg::Outgoing{});
  auto r = client.Do({.Method = "POST", .URL = srv.url("/"), .Body = "{}"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(r->Header("Location"), "/o/1");
  EXPECT_EQ(r->Body, "ok");
}

// Header fields cannot smuggle a line break into the request.
TEST(HttpClientTest, HeaderFieldsAreCheckedBeforeSending) {
  std::atomic<int> seen{0};
  TestServer srv([&](const SeenRequest&, ServerReply&) { ++seen; });
  net::HttpClient client(cfg::Outgoing{});
  for (const net::Headers& headers : {net::Headers{{"X-A", "v\r\nX-Injected: 1"}}, net::Headers{{"X A", "v"}}}) {
    auto r = client.Do({.URL = srv.url("/"), .Headers = headers});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("invalid header field"), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(seen, 0);
}

}  // namespace
