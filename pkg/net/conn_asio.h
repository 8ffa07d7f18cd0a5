#pragma once
// Wrapping an accepted or dialled Asio socket as a Conn. Kept apart from conn.h so that
// only code that owns sockets pulls in Asio.

#include <memory>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "pkg/net/conn.h"

namespace quadrel::game {

// Starts the reader, the writer and the keep-alive on the stream. The socket's executor
// (its io_context) runs the socket work; clock runs deadlines, keep-alive and delivery.
std::shared_ptr<Conn> NewServerConn(boost::asio::generic::stream_protocol::socket socket,
                                    std::shared_ptr<clock::Clock> clock,
                                    ConnSettings settings = {});
std::shared_ptr<Conn> NewServerConn(boost::asio::ip::tcp::socket socket,
                                    std::shared_ptr<clock::Clock> clock,
                                    ConnSettings settings = {});
std::shared_ptr<Conn> NewServerConn(boost::asio::local::stream_protocol::socket socket,
                                    std::shared_ptr<clock::Clock> clock,
                                    ConnSettings settings = {});

// MoveBeside with the parts given apart: the socket onto io, deadlines, keep-alive and
// delivery onto a strand of clock (which may be a ManualClock, for tests in virtual time).
void MoveConn(Conn& conn, const std::shared_ptr<clock::Clock>& clock, boost::asio::io_context& io);

}  // namespace quadrel::game
