// A TLS WebSocket client for tests, on Boost.Beast: it connects to a loopback address, checks the server's
// certificate against a given PEM file, and collects the frames the server sends on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace qmz::testing {

class WebSocketTestClient {
 public:
  struct Frame {
    bool Text = false;
    std::string Payload;
    std::chrono::steady_clock::time_point Arrived;  // when the read of it ended
  };

  // How the connection ended, once it has.
  struct Closed {
    boost::system::error_code Error;  // websocket::error::closed when the server sent a close frame
    uint16_t Code = 0;                // the server's close code, when it sent one
    std::string Reason;
  };

  // A client of the address (IPv4 or IPv6), which the server's certificate must name.
  explicit WebSocketTestClient(std::string address = "127.0.0.1");
  ~WebSocketTestClient();
  WebSocketTestClient(const WebSocketTestClient&) = delete;
  WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

  // TLS and the WebSocket handshake to the address's port on the path. The server's certificate must be
  // the one in trustedCertificateFile (self-signed, for the address). With readFrames false nothing is read (so
  // no ping is answered either) until the connection is dropped. False with the reason in *error.
  bool Connect(uint16_t port, const std::string& trustedCertificateFile, const std::string& path = "/",
               bool readFrames = true, std::string* error = nullptr);

  // Starts reading frames on a connection made with readFrames false.
  void StartReading();

  // Sends one frame and waits until it is written; false when it could not be.
  bool SendText(std::string_view payload);
  bool SendBinary(std::string_view payload);

  // The next frame from the server, waiting up to the timeout; none when the time passed or the
  // connection ended.
  std::optional<Frame> NextFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits up to the timeout for the connection to end.
  std::optional<Closed> WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends a close frame and waits for the server's; the result of the close handshake.
  bool Close(uint16_t code, const std::string& reason = std::string());

 private:
  using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  bool Write(std::string_view payload, bool text);
  void Read();
  void End(const boost::system::error_code& error);

  std::string m_address;
  boost::asio::io_context m_io;
  boost::asio::ssl::context m_tls;
  std::unique_ptr<Stream> m_ws;
  boost::beast::flat_buffer m_buffer;
  std::shared_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_workGuard;
  std::thread m_thread;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Frame> m_frames;
  std::optional<Closed> m_closed;
};

}  // namespace qmz::testing
