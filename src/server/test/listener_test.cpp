// The connection engine under load and at its limits: many idle and slow clients, long handlers, the
// header and idle time limits, bodies at the size limit, pipelining, the worker pool's bounds, the limits on
// every phase of a connection, bind errors and shutdown.
#include "server/listener.h"

#include <grp.h>
#include <sys/resource.h>
#include <malloc.h>
#include <sys/wait.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <boost/beast/http/fields.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/test/raw_http.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testhttp::Conn;

// A listener on a kernel-chosen loopback port, serving on its own thread.
class Running {
 public:
  explicit Running(Listener::Handler h, ListenerLimits limits = {}) : listener_(std::move(h), limits) {
    auto st = listener_.Bind("127.0.0.1", "0");
    EXPECT_TRUE(st.has_value()) << st.error().text();
    served_ = std::async(std::launch::async, [this] { return listener_.Serve(); });
  }
  ~Running() { stop(); }
  base::Status stop() {
    if (!served_.valid()) return {};
    listener_.Close();
    return served_.get();
  }
  int port() const { return listener_.Port(); }
  Listener& listener() { return listener_; }

 private:
  Listener listener_;
  std::future<base::Status> served_;
};

void echo(const Request& req, Response& res, const RequestBody& body) {
  std::string text = req.Method + " " + req.Path + " " + std::to_string(body.Data.size());
  if (body.TooLong) text += " too_long";
  if (body.Failed) text += " failed";
  res.SetContent(text, "text/plain");
}

template <typename F>
bool eventually(F pred, std::chrono::milliseconds wait = 3s) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(ListenerTest, IdleAndSlowClientsDoNotStarveNewRequests) {
  Running srv(echo);
  // Sixty keep-alive connections that made one request and now sit idle.
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<Conn>(srv.port());
    ASSERT_TRUE(c->ok());
    auto r = c->request(testhttp::get("/warm"));
    ASSERT_TRUE(r) << i;
    idle.push_back(std::move(c));
  }
  // One client in the middle of a slow header, one connected that sent nothing.
  Conn slow(srv.port()), silent(srv.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(eventually([&] { return srv.listener().ActiveConnections() == 62; }));

  for (int i = 0; i < 5; ++i) {
    Conn fresh(srv.port());
    auto start = std::chrono::steady_clock::now();
    auto r = fresh.request(testhttp::get("/api/ping"), 2s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /api/ping 0");
    EXPECT_LT(took, 500ms);  // starved, it would wait for a thread for seconds
  }
  // The idle ones are still served on their own connections.
  auto again = idle.front()->request(testhttp::get("/again"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "GET /again 0");
}

TEST(ListenerTest, LongHandlerDoesNotBlockOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Running srv([&](const Request& req, Response& res, const RequestBody& body) {
    if (req.Path == "/long") released.wait();
    echo(req, res, body);
  });
  Conn longc(srv.port());
  ASSERT_TRUE(longc.send(testhttp::withBody("POST", "/long", "{}")));
  ASSERT_TRUE(eventually([&] { return srv.listener().ActiveConnections() == 1; }));
  for (int i = 0; i < 3; ++i) {
    Conn other(srv.port());
    auto r = other.request(testhttp::get("/quick"), 1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /quick 0");
  }
  release.set_value();
  auto r = longc.read(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /long 2");
}

TEST(ListenerTest, HeaderAndIdleTimeLimits) {
  ListenerLimits limits;
  limits.Header = 300ms;
  limits.Idle = 600ms;
  Running srv(echo, limits);

  // Nothing sent: the first request's header clock runs from the accept.
  Conn silent(srv.port());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(silent.closedWithin(3s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 900ms);

  // A header trickling in, a byte at a time: cut off at the limit even though bytes keep coming.
  Conn trickle(srv.port());
  start = std::chrono::steady_clock::now();
  std::string req = testhttp::get("/trickle");
  bool closed = false;
  for (char ch : req) {
    if (!trickle.send(std::string(1, ch)) || trickle.closedWithin(60ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || trickle.closedWithin(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  // Keep-alive: open while idle below the limit, each new request gets a fresh header clock, closed after.
  Conn ka(srv.port());
  ASSERT_TRUE(ka.request(testhttp::get("/one")));
  EXPECT_FALSE(ka.closedWithin(400ms));
  auto r = ka.request(testhttp::get("/two"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /two 0");
  // The keep-alive header announces the idle limit in seconds.
  EXPECT_NE(r->header("keep-alive").find("timeout="), std::string::npos);
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ka.closedWithin(3s));
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms);
}

TEST(ListenerTest, BodyHasNoTimeLimit) {
  ListenerLimits limits;
  limits.Header = 200ms;
  limits.Idle = 200ms;
  Running srv(echo, limits);
  Conn c(srv.port());
  ASSERT_TRUE(c.send("POST /slowbody HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(c.send("cd"));
  auto r = c.read(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /slowbody 4");
}

TEST(ListenerTest, BodiesAtTheLimitAndBeyondKeepTheConnectionInStep) {
  Running srv(echo);
  Conn c(srv.port());
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {testhttp::withBody("POST", "/a", std::string(65536, 'x')), "POST /a 65536"},
      {"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(65536, 'y') +
           "\r\n1\r\nz\r\n0\r\n\r\n",
       "POST /c 0 too_long"},
      {"POST /d HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "POST /d 3"},
      {testhttp::withBody("DELETE", "/e", "{}"), "DELETE /e 2"},
      {testhttp::get("/f", "DELETE"), "DELETE /f 0"},
      {testhttp::get("/g", "OPTIONS"), "OPTIONS /g 0"},
      {testhttp::withBody("PATCH", "/h", "12345"), "PATCH /h 5"},
      // No framing means no body, whatever the method.
      {testhttp::get("/i", "POST"), "POST /i 0"},
      {testhttp::get("/j", "PUT"), "PUT /j 0"},
      // Bodies on methods the parser leaves alone are drained too.
      {testhttp::withBody("GET", "/k", "abc"), "GET /k 3"},
      {testhttp::withBody("OPTIONS", "/l", "abcd"), "OPTIONS /l 4"},
  };
  for (const auto& tc : cases) {
    auto r = c.request(tc.raw);
    ASSERT_TRUE(r) << tc.want;
    EXPECT_EQ(r->body, tc.want);
  }
  // Still in step on the same connection.
  auto r = c.request(testhttp::get("/after"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /after 0");
}

// A head that declares a body over the limit is answered at once, before any of the body is sent, and the
// connection ends: nothing after that head is read.
TEST(ListenerTest, DeclaredOversizeBodyIsRefusedAtOnce) {
  Running srv(echo);
  for (const std::string length : {"65537", "100000000"}) {
    Conn c(srv.port());
    auto start = std::chrono::steady_clock::now();
    auto r = c.request("PUT /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n", 1s);
    ASSERT_TRUE(r) << length;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedWithin(1s));
  }
  EXPECT_TRUE(eventually([&] { return srv.listener().UnfinishedRequestBytes() == 0; }));
}

// At most 100 header fields: the 101st is a 431, refused as the lines arrive, without waiting for the head's end.
TEST(ListenerTest, HeaderFieldLimit) {
  Running srv(echo);
  auto head = [](int fields) {
    std::string h = "GET /f HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < fields; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;
  };
  Conn at(srv.port());
  auto r = at.request(head(100) + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Conn over(srv.port());
  r = over.request(head(101) + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(over.closedWithin(1s));
  Conn unfinished(srv.port());
  r = unfinished.request(head(7000), 1s);  // no blank line: the head never ends
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

// The Host value must name a host: anything else is refused like a missing Host, before any handler.
TEST(ListenerTest, HostMustBeAHost) {
  Running srv(echo);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"example.com", 200},      {"Example.COM.", 200},       {"router_1.lan:8766", 200},
      {"192.168.1.1:65535", 200}, {"[::1]", 200},             {"[fe80::1]:1", 200},
      {"  localhost  ", 200},    {"a/b@c", 400},              {"@", 400},
      {"/", 400},                {"a\\b", 400},               {"a b", 400},
      {"", 400},                 {"host:", 400},              {"host:0", 400},
      {"host:65536", 400},       {"host:123456", 400},        {"a..b", 400},
      {"a.b..", 400},            {".a", 400},                 {"[::1", 400},
      {"[nothex]", 400},         {"[::1]x", 400},             {"u@host:80", 400},
      {std::string(254, 'a'), 400}, {std::string(253, 'a'), 200},
  };
  for (const auto& tc : cases) {
    Conn c(srv.port());
    auto r = c.request("GET /h HTTP/1.1\r\nHost: " + tc.host + "\r\n\r\n");
    ASSERT_TRUE(r) << tc.host;
    EXPECT_EQ(r->status, tc.status) << tc.host;
    if (tc.status == 400) {
      EXPECT_TRUE(c.closedWithin(1s)) << tc.host;
    }
  }
  // HTTP/1.0 without Host stays as it was.
  Conn old(srv.port());
  auto r = old.request("GET /h HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// What the parser's field list allocates per field, beyond the field's bytes, stays under the charge.
TEST(ListenerTest, FieldChargeCoversTheFieldList) {
  auto allocated = [] {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
  };
  constexpr int kFields = 100;
  size_t bytes = 0;
  const size_t before = allocated();
  {
    boost::beast::http::fields fields;
    for (int i = 0; i < kFields; ++i) {
      const std::string name = "X-" + std::to_string(i), value(i % 7, 'v');
      fields.insert(name, value);
      bytes += name.size() + value.size() + 3;  // as the head carries it: "name:value\r\n" at the least
    }
    const size_t cost = allocated() - before;
    const double per_field = (double(cost) - double(bytes)) / kFields;
    std::printf("field list: %zu bytes for %d fields of %zu bytes: %.1f per field beyond its bytes\n", cost, kFields,
                bytes, per_field);
    EXPECT_LE(cost, bytes + kFields * kHeaderFieldCharge);
  }
}

// Unfinished requests together stay within the budget however many slow clients hold heads of many small
// fields: the largest holders are answered 503, a small request is answered meanwhile, and every byte counted
// comes back, however the requests end.
TEST(ListenerTest, UnfinishedRequestsStayWithinTheBudget) {
  ListenerLimits limits;
  limits.Header = 20s;
  Running srv(echo, limits);
  std::string head = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n";
  for (int i = 0; i < 95; ++i) head += "X-" + std::to_string(i) + ": " + std::string(500, 'v') + "\r\n";
  std::vector<std::unique_ptr<Conn>> slow;
  size_t peak = 0;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(slow.back()->send(head.substr(0, head.size() / 2)));
    peak = std::max(peak, srv.listener().UnfinishedRequestBytes());
  }
  for (auto& c : slow) c->send(head.substr(head.size() / 2) + "\r\n" + std::string(1000, 'b'));
  // Sampled while the rest of the heads is read, and after, while the bodies wait.
  for (int i = 0; i < 50; ++i) {
    peak = std::max(peak, srv.listener().UnfinishedRequestBytes());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(peak, limits.MemoryBudget);
  EXPECT_GT(peak, limits.MemoryBudget / 2);
  // A console request with a 2 KB head is answered within a second meanwhile.
  Conn console(srv.port());
  auto start = std::chrono::steady_clock::now();
  auto r = console.request("GET /console HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(2000, 'c') + "\r\n\r\n", 1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Those over the budget were answered 503 and closed; the rest still wait for their bodies.
  int busy = 0;
  for (auto& c : slow) {
    if (auto reply = c->read(1ms)) {
      EXPECT_EQ(reply->status, 503);
      ++busy;
    }
  }
  EXPECT_GT(busy, 0);
  EXPECT_LT(busy, 300);
  slow.clear();
  EXPECT_TRUE(eventually([&] { return srv.listener().UnfinishedRequestBytes() == 0; }));

  // Heads cut short by a reset, by a close, or left to time out: nothing stays counted.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::unique_ptr<Conn>> batch;
    for (int i = 0; i < 200; ++i) {
      batch.push_back(std::make_unique<Conn>(srv.port()));
      batch.back()->send(head.substr(0, 100 + 50 * (i % 20)));
    }
    for (size_t i = 0; i < batch.size(); i += 2) batch[i]->reset();
  }
  EXPECT_TRUE(eventually([&] { return srv.listener().UnfinishedRequestBytes() == 0; }, 5s));
}

TEST(ListenerTest, PipelinedRequestsAndMalformedOnes) {
  Running srv(echo);
  Conn c(srv.port());
  ASSERT_TRUE(c.send(testhttp::get("/p1") + testhttp::withBody("POST", "/p2", "xyz") + testhttp::get("/p3")));
  for (const char* want : {"GET /p1 0", "POST /p2 3", "GET /p3 0"}) {
    auto r = c.read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
  // A request line the parser refuses gets its 400 and the connection ends: what follows is not trusted.
  Conn bad(srv.port());
  auto r = bad.request("NONSENSE\r\n\r\n" + testhttp::get("/after"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(bad.closedWithin(1s));
  // "Connection: close" is honoured.
  Conn once(srv.port());
  r = once.request("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(once.closedWithin(1s));
}

// Message framing by RFC 9112: a request whose length is ambiguous gets 400 and its connection ends, so
// nothing smuggled behind it is ever taken for a request; transfer codings compare case-insensitively.
TEST(ListenerTest, AmbiguousFramingIsRefusedAndClosed) {
  Running srv(echo);
  const std::string smuggled = testhttp::get("/smuggled");
  struct Case {
    std::string raw;
    int status;  // 0: answered normally with want
    std::string want;
  } cases[] = {
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400, ""},
      {"POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 5\r\n\r\nabcde", 400, ""},
      {"POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, ""},
      {"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, "POST /f 3"},
  };
  for (const auto& tc : cases) {
    Conn c(srv.port());
    ASSERT_TRUE(c.send(tc.raw + smuggled));
    auto r = c.read(2s);
    ASSERT_TRUE(r) << tc.raw;
    if (tc.status) {
      EXPECT_EQ(r->status, tc.status) << tc.raw;
      EXPECT_TRUE(c.closedWithin(1s)) << tc.raw;
    } else {
      EXPECT_EQ(r->body, tc.want);
      auto next = c.read(2s);  // exactly one more reply, for the request that followed
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "GET /smuggled 0");
    }
  }
}

// Waiting clients cost no thread: with many idle keep-alive connections and many stalled bodies open, a new
// request is answered at once; a body that stops moving is dropped after the stall limit.
TEST(ListenerTest, IdleAndStalledClientsCostNothing) {
  ListenerLimits limits;
  limits.BodyStall = 1500ms;
  Running srv(echo, limits);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(held.back()->request(testhttp::get("/warm"))) << i;
  }
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 300; ++i) {
    stalled.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(stalled.back()->send("POST /stall HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
  }
  ASSERT_TRUE(eventually([&] { return srv.listener().ActiveConnections() == 1300; }));
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    Conn fresh(srv.port());
    auto start = std::chrono::steady_clock::now();
    auto r = fresh.request(testhttp::get("/api/ping"), 2s);
    took.push_back(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /api/ping 0");
  }
  std::sort(took.begin(), took.end());
  // 100 ms on a quiet machine; the bound leaves room for a loaded test host (the old engine took seconds).
  EXPECT_LT(took[2], 500ms);
  // The stalled bodies are closed after the stall limit; the idle ones stay.
  for (auto& c : stalled) EXPECT_TRUE(c->closedWithin(4s));
  EXPECT_TRUE(eventually([&] { return srv.listener().ActiveConnections() == 1000; }));
}

TEST(ListenerTest, BindErrorsAndShutdown) {
  Running first(echo);
  Listener second(echo);
  auto st = second.Bind("127.0.0.1", std::to_string(first.port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");

  // An IPv6 literal comes in square brackets, as in a URL.
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  bool have_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&six), sizeof six) == 0;
  if (probe >= 0) ::close(probe);
  if (have_v6) {
    Listener bracketed(echo);
    auto bst = bracketed.Bind("[::1]", "0");
    ASSERT_TRUE(bst) << bst.error().text();
    EXPECT_GT(bracketed.Port(), 0);
  }
  Listener unknown(echo);
  auto ust = unknown.Bind("127.0.0.1", "no-such-service-name");
  ASSERT_FALSE(ust);
  EXPECT_EQ(ust.error().text().rfind("listen tcp 127.0.0.1:no-such-service-name: ", 0), 0u) << ust.error().text();

  // Shutdown with idle keep-alive connections returns promptly and Serve reports the close.
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<Conn>(first.port()));
    ASSERT_TRUE(idle.back()->request(testhttp::get("/x")));
  }
  auto start = std::chrono::steady_clock::now();
  auto served = first.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), "http: Server closed");
  EXPECT_EQ(first.listener().ActiveConnections(), 0u);
}

size_t threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Reads replies until want connections got their 503 (the requests the pool could not take); returns which.
std::set<size_t> collect503(std::vector<std::unique_ptr<Conn>>& conns, size_t want) {
  std::set<size_t> refused;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (refused.size() < want && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (refused.count(i)) continue;
      if (auto r = conns[i]->read(1ms)) {
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, "503 Service Unavailable");
        refused.insert(i);
      }
    }
  }
  EXPECT_EQ(refused.size(), want);
  return refused;
}

// A handler that holds every request until released, for filling the pool.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  Listener::Handler handler() {
    return [this](const Request& req, Response& res, const RequestBody& body) {
      ++entered;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      echo(req, res, body);
    };
  }
};

// The pool never grows past its size: beyond it requests wait in a bounded queue, and beyond that they get
// 503 at once; the waiting ones are all answered once the pool frees up. A small pool, and the defaults with
// 300 requests waiting.
TEST(ListenerTest, WorkerPoolIsBoundedAndOverflowIs503) {
  ListenerLimits small;
  small.Workers = 4;
  small.Queued = 3;
  const std::pair<ListenerLimits, size_t> cases[] = {{small, 12}, {ListenerLimits{}, 300}};
  for (const auto& [limits, requests] : cases) {
    SCOPED_TRACE(requests);
    Gate gate;
    Running srv(gate.handler(), limits);
    const size_t before = threadCount();
    std::vector<std::unique_ptr<Conn>> conns;
    for (size_t i = 0; i < requests; ++i) {
      conns.push_back(std::make_unique<Conn>(srv.port()));
      ASSERT_TRUE(conns.back()->send(testhttp::get("/wait/" + std::to_string(i))));
    }
    ASSERT_TRUE(eventually([&] { return gate.entered == static_cast<int>(limits.Workers); }));
    auto refused = collect503(conns, requests - limits.Workers - limits.Queued);
    EXPECT_LE(threadCount(), before + limits.Workers);
    gate.release();
    for (size_t i = 0; i < conns.size(); ++i) {
      if (refused.count(i)) continue;
      auto r = conns[i]->read(5s);
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200);
    }
    ASSERT_FALSE(refused.empty());
    EXPECT_FALSE(conns[*refused.begin()]->read(100ms));  // nothing more for a refused one
  }
}

// A handler that throws answers 500 and the process and the connection carry on.
TEST(ListenerTest, HandlerThatThrowsAnswers500) {
  Running srv([](const Request& req, Response& res, const RequestBody& body) {
    if (req.Path == "/throw") throw std::runtime_error("handler fault");
    echo(req, res, body);
  });
  Conn c(srv.port());
  auto r = c.request(testhttp::get("/throw"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "500 Internal Server Error");
  r = c.request(testhttp::get("/after"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /after 0");
}

// Under a process thread limit the requests that find no thread get 503 and the process lives on. The
// limit is per user, so the child serving the requests runs as a user of its own.
TEST(ListenerTest, ThreadLimitGives503NotAnAbort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as a user whose thread count is known";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // This thread, the serving thread and two workers.
    rlimit rl{4, 4};
    if (::setrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(4);
    Gate gate;
    Running srv(gate.handler());
    const int port = srv.port();
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(5);
    std::this_thread::sleep_for(1500ms);
    gate.release();
    std::this_thread::sleep_for(1500ms);
    ::_exit(0);
  }
  ::close(ready[1]);
  int port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(conns.back()->send(testhttp::get("/wait")));
    std::this_thread::sleep_for(50ms);
  }
  std::map<int, int> statuses;
  for (auto& c : conns) {
    auto r = c->read(3s);
    ASSERT_TRUE(r);
    ++statuses[r->status];
  }
  EXPECT_EQ(statuses[200], 2);
  EXPECT_EQ(statuses[503], 4);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every phase of a connection is bounded: a client that never reads its replies, one that trickles its body,
// and chunk extensions or trailer sections beyond the head limit all end their connection; trailer fields
// never join the request's headers.
TEST(ListenerTest, ConnectionLimits) {
  ListenerLimits limits;
  limits.WriteStall = 400ms;
  limits.BodyGrace = 300ms;
  limits.BodyMinRate = 200;
  limits.MaxHeaderBytes = 8 * 1024;
  Running srv(
      [](const Request& req, Response& res, const RequestBody& body) {
        if (req.Path == "/big") return res.SetContent(std::string(8 << 20, 'b'), "text/plain");
        res.SetContent(req.Method + " " + std::to_string(body.Data.size()) + " origin=" + req.Headers.Get("Origin"),
                        "text/plain");
      },
      limits);
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> parts;  // sent 200 ms apart
    int status;                      // 0: no reply, the connection just ends
    std::string body;
    bool read_replies = true;
  } cases[] = {
      {"non-reading client", {testhttp::get("/big") + testhttp::get("/big")}, 0, "", false},
      {"trickled body", {"POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\na", "b", "c", "d", "e", "f", "g", "h"}, 0, ""},
      {"oversized chunk extension", {chunked + "3;ext=" + std::string(64 * 1024, 'e') + "\r\nabc\r\n0\r\n\r\n"}, 400, ""},
      {"oversized trailer", {chunked + "3\r\nabc\r\n0\r\nX-Pad: " + std::string(64 * 1024, 't') + "\r\n\r\n"}, 400, ""},
      {"trailer fields are no headers", {chunked + "3\r\nabc\r\n0\r\nOrigin: http://evil.example\r\n\r\n"}, 200, "POST 3 origin="},
      {"body at a fair rate", {"POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n" + std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c')}, 200, "POST 300 origin="},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(srv.port());
    ASSERT_TRUE(eventually([&] { return srv.listener().ActiveConnections() == 1; }));
    if (!tc.read_replies) {
      // Replies pile up unread until the writes stop moving.
      ASSERT_TRUE(c.send(tc.parts[0]));
      EXPECT_TRUE(eventually([&] { return srv.listener().ActiveConnections() == 0; }, 3s));
      continue;
    }
    bool sent = true;
    for (size_t i = 0; i < tc.parts.size() && sent; ++i) {
      if (i > 0) std::this_thread::sleep_for(200ms);
      sent = c.send(tc.parts[i]);
    }
    if (tc.status == 0) {
      EXPECT_FALSE(sent && c.read(100ms)) << "answered";
      EXPECT_TRUE(c.closedWithin(1s));
      continue;
    }
    auto r = c.read(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (!tc.body.empty()) {
      EXPECT_EQ(r->body, tc.body);
    }
  }
}

// At the connection cap a new client is admitted by closing the one that has made no progress for longest.
TEST(ListenerTest, ConnectionCapClosesTheLongestIdle) {
  ListenerLimits limits;
  limits.MaxConnections = 4;
  Running srv(echo, limits);
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(idle.back()->request(testhttp::get("/warm")));
    std::this_thread::sleep_for(20ms);
  }
  Conn fresh(srv.port());
  auto r = fresh.request(testhttp::get("/fresh"), 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /fresh 0");
  EXPECT_TRUE(idle[0]->closedWithin(1s));
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->request(testhttp::get("/still"))) << i;
}

}  // namespace
}  // namespace server
