// Connection attempts to the addresses of one name as RFC 8305 staggers them: the addresses in the order
// given with the families interleaved (the first family first), the next attempt started
// kConnectionAttemptDelay after the previous one while that is still pending (at once when it fails), the
// first to connect wins and the others are abandoned. An address that drops connection attempts so costs one
// delay, not the whole deadline.
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net {

// The delay before the next address is tried while the previous attempt is still pending.
constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// Connects out to one of endpoints (non-empty) by the deadline, running ioc until done. The error is
// boost::asio::error::timed_out when the deadline passed first, else that of the last attempt to fail.
boost::system::error_code Dial(boost::asio::io_context& ioc, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                               std::chrono::steady_clock::time_point deadline, boost::asio::ip::tcp::socket& out);

}  // namespace net
