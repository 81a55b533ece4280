#include "net/dial.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

namespace net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::vector<tcp::endpoint> interleaveFamilies(const std::vector<tcp::endpoint>& endpoints) {
  std::vector<tcp::endpoint> first, second;
  const bool v4_first = endpoints.front().address().is_v4();
  for (const auto& e : endpoints) (e.address().is_v4() == v4_first ? first : second).push_back(e);
  std::vector<tcp::endpoint> out;
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

class Attempts {
 public:
  Attempts(asio::io_context& ioc, std::vector<tcp::endpoint> endpoints)
      : ioc_(ioc), endpoints_(std::move(endpoints)), stagger_(ioc), overall_(ioc) {}

  error_code Run(std::chrono::steady_clock::time_point deadline, tcp::socket& out) {
    overall_.expires_at(deadline);
    overall_.async_wait([this](error_code ec) {
      if (ec) return;
      timed_out_ = true;
      stopAll();
    });
    startNext();
    ioc_.restart();
    ioc_.run();
    if (winner_) {
      out = std::move(*sockets_[*winner_]);
      return {};
    }
    return timed_out_ ? error_code(asio::error::timed_out) : last_;
  }

 private:
  void startNext() {
    if (finished() || next_ >= endpoints_.size()) return;
    const size_t i = next_++;
    sockets_.push_back(std::make_unique<tcp::socket>(ioc_));
    ++pending_;
    sockets_[i]->async_connect(endpoints_[i], [this, i](error_code ec) { onConnect(i, ec); });
    stagger_.expires_after(kConnectionAttemptDelay);
    stagger_.async_wait([this](error_code ec) {
      if (!ec) startNext();
    });
  }

  void onConnect(size_t i, error_code ec) {
    --pending_;
    if (finished()) return;
    if (!ec) {
      winner_ = i;
      return stopAll();
    }
    last_ = ec;
    error_code ignored;
    sockets_[i]->close(ignored);
    if (next_ < endpoints_.size()) return startNext();
    if (pending_ == 0) stopAll();
  }

  bool finished() const { return winner_ || timed_out_; }

  void stopAll() {
    stagger_.cancel();
    overall_.cancel();
    for (size_t i = 0; i < sockets_.size(); ++i) {
      error_code ignored;
      if (i != winner_) sockets_[i]->close(ignored);
    }
  }

  asio::io_context& ioc_;
  std::vector<tcp::endpoint> endpoints_;
  asio::steady_timer stagger_, overall_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  size_t next_ = 0, pending_ = 0;
  std::optional<size_t> winner_;
  bool timed_out_ = false;
  error_code last_;
};

}  // namespace

error_code Dial(asio::io_context& ioc, const std::vector<tcp::endpoint>& endpoints,
                std::chrono::steady_clock::time_point deadline, tcp::socket& out) {
  return Attempts(ioc, interleaveFamilies(endpoints)).Run(deadline, out);
}

}  // namespace net
