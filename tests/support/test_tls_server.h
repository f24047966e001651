// A small TLS WebSocket server for tests, on Boost.Beast: it listens on 127.0.0.1, records what its
// clients do (connections, failed TLS handshakes, text frames, close frames) and sends frames on request.
// It serves on a thread of its own; every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace qmz::testing {

class TestTlsServer {
 public:
  // One WebSocket connection, from its upgrade on.
  struct Session {
    std::string Target;              // the path of the upgrade request
    std::vector<std::string> Texts;  // text frames received, in order
    size_t Pings = 0;                // pings received (each answered with a pong while the server answers)
    bool Ended = false;              // the connection has ended
    bool CloseReceived = false;      // the client sent a close frame
    uint16_t CloseCode = 0;          // its code and reason
    std::string CloseReason;
  };

  // What happened since construction, over every Start.
  struct State {
    size_t Accepted = 0;     // TCP connections accepted
    size_t TlsFailures = 0;  // of them, TLS handshakes that failed
    std::vector<Session> Sessions;
  };

  // Serves with the certificate and its unencrypted private key (PEM texts).
  TestTlsServer(const std::string& certificatePem, const std::string& privateKeyPem);
  ~TestTlsServer();
  TestTlsServer(const TestTlsServer&) = delete;
  TestTlsServer& operator=(const TestTlsServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port, kept for later Starts) and serves; false with the reason.
  bool Start(uint16_t port = 0, std::string* error = nullptr);
  // Closes the listener and drops every connection without a close frame; returns when the thread has ended.
  void Stop();
  // Stops answering without closing anything, as a hung service: the server's thread blocks until Resume
  // (or Stop), so nothing is read, answered or accepted meanwhile.
  void Hang();
  void Resume();
  uint16_t Port() const { return m_port; }

  State Snapshot() const;
  // Waits until the predicate holds for the state or the timeout passes; the predicate's last answer.
  bool WaitUntil(const std::function<bool(const State&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Frames for the session of that index (sessions are numbered in the order they were opened), written in
  // the order they were asked for. Ignored when the session has ended.
  void SendText(size_t session, std::string payload);
  void SendBinary(size_t session, std::string payload);
  void SendPing(size_t session);
  void Close(size_t session, uint16_t code, std::string reason);

  class Connection;

 private:
  friend class Connection;
  struct Frame;

  void Accept();
  void Post(size_t session, Frame frame);
  template <typename Change>
  void Record(Change change);

  boost::asio::ssl::context m_tls;
  uint16_t m_port = 0;
  std::unique_ptr<boost::asio::io_context> m_io;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
  std::vector<std::weak_ptr<Connection>> m_connections;  // loop thread: every accepted connection
  std::vector<std::weak_ptr<Connection>> m_sessions;     // loop thread: by session index, over every Start
  std::thread m_thread;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  State m_state;
  bool m_hung = false;
};

}  // namespace qmz::testing
