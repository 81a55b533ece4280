#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Replay-Nonce", "n1");
      res.status = 201;
      res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("Content-Type") + "|" +
                          req.body,
                      "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2s);
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpClientTest, SendsBodyHeadersAndBasicAuth) {
  net::HttpClient client(cfg::Outgoing{});
  net::HttpRequest req{.method = "POST", .url = url("/echo"), .headers = {{"Content-Type", "application/json"}},
                       .body = "{\"a\":1}", .basic_user = "u", .basic_password = "p"};
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "Basic dTpw|application/json|{\"a\":1}");
  EXPECT_EQ(r->Header("replay-nonce"), "n1");
}

TEST_F(HttpClientTest, TimeoutAndRefusedConnectionAreErrors) {
  net::HttpClient client(cfg::Outgoing{});
  auto started = std::chrono::steady_clock::now();
  auto slow = client.Do({.url = url("/slow"), .timeout = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::kTimedOut));
  EXPECT_TRUE(slow.error().text().starts_with("Get \"" + url("/slow") + "\": ")) << slow.error().text();
  auto refused = client.Do({.method = "POST", .url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Post \"http://127.0.0.1:1/x\": "));
}

TEST(Escape, QueryAndPathValues) {
  EXPECT_EQ(net::QueryEscape("_acme-challenge.example.com"), "_acme-challenge.example.com");
  EXPECT_EQ(net::QueryEscape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(net::PathEscape("id/../x"), "id%2F..%2Fx");
}

}  // namespace
