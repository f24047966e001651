// A bare TLS WebSocket server on Beast, the counterpart of the service's server in the benchmarks: it
// accepts connections on 127.0.0.1 and, on Push, writes one text frame to every connection. Its loop runs
// on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace qmz::benchmarks {

class BarePushServer {
 public:
  // Listens on the port (0: any free port). Throws boost::system::system_error when the TLS files or the
  // port cannot be used.
  BarePushServer(const std::string& certificatePem, const std::string& privateKeyPem, uint16_t port = 0);
  ~BarePushServer();
  BarePushServer(const BarePushServer&) = delete;
  BarePushServer& operator=(const BarePushServer&) = delete;

  uint16_t Port() const { return m_port; }

  // From any thread: the loop writes the text as one frame to each upgraded connection.
  void Push(std::string text);

 private:
  class Connection;

  void Accept();

  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  boost::asio::ssl::context m_tls;
  boost::asio::ip::tcp::acceptor m_acceptor;
  uint16_t m_port = 0;
  std::vector<std::shared_ptr<Connection>> m_connections;  // loop thread only
  std::thread m_thread;
};

}  // namespace qmz::benchmarks
