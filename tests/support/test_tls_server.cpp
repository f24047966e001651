#include "support/test_tls_server.h"

#include <deque>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace qmz::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

}  // namespace

struct TestTlsServer::Frame {
  enum class Kind { Text, Binary, Ping, Close } What;
  std::string Payload;  // the close reason for Close
  uint16_t Code = 0;
};

class TestTlsServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(TestTlsServer& server, tcp::socket socket) : m_server(server), m_ws(std::move(socket), server.m_tls) {}

  void Run() {
    m_ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                      [self = shared_from_this()](const boost::system::error_code& error) {
                                        self->OnTlsHandshake(error);
                                      });
  }

  void Queue(Frame frame) {
    if (!m_open) return;
    m_queue.push_back(std::move(frame));
    if (!m_busy) Next();
  }

  void Drop() { beast::get_lowest_layer(m_ws).close(); }

 private:
  void OnTlsHandshake(const boost::system::error_code& error) {
    if (error) {
      m_server.Record([](State& state) { ++state.TlsFailures; });
      return;
    }
    http::async_read(m_ws.next_layer(), m_buffer, m_request,
                     [self = shared_from_this()](const boost::system::error_code& readError, size_t) {
                       if (readError) return;
                       self->m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
                       self->m_ws.async_accept(self->m_request, [self](const boost::system::error_code& acceptError) {
                         self->OnAccepted(acceptError);
                       });
                     });
  }

  void OnAccepted(const boost::system::error_code& error) {
    if (error) return;
    m_open = true;
    m_index = m_server.m_sessions.size();
    m_server.m_sessions.push_back(weak_from_this());
    Session session;
    session.Target = std::string(m_request.target());
    m_server.Record([&session](State& state) { state.Sessions.push_back(std::move(session)); });
    // Beast answers each ping itself while a read is pending; this only counts them.
    m_ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) m_server.Record([this](State& state) { ++state.Sessions[m_index].Pings; });
    });
    Read();
  }

  void Read() {
    m_ws.async_read(m_buffer, [self = shared_from_this()](const boost::system::error_code& error, size_t) {
      self->OnRead(error);
    });
  }

  void OnRead(const boost::system::error_code& error) {
    if (!error) {
      if (m_ws.got_text()) {
        std::string text = beast::buffers_to_string(m_buffer.data());
        m_server.Record([this, &text](State& state) { state.Sessions[m_index].Texts.push_back(std::move(text)); });
      }
      m_buffer.consume(m_buffer.size());
      Read();
      return;
    }
    m_open = false;
    const bool closeReceived = error == websocket::error::closed;
    const websocket::close_reason reason = m_ws.reason();
    m_server.Record([this, closeReceived, &reason](State& state) {
      Session& session = state.Sessions[m_index];
      session.Ended = true;
      session.CloseReceived = closeReceived;
      if (closeReceived) {
        session.CloseCode = reason.code;
        session.CloseReason = std::string(reason.reason.data(), reason.reason.size());
      }
    });
    Drop();
  }

  void Next() {
    if (m_queue.empty()) {
      m_busy = false;
      return;
    }
    m_busy = true;
    Frame& frame = m_queue.front();
    auto done = [self = shared_from_this()](const boost::system::error_code& error, auto&&...) {
      self->m_queue.pop_front();
      if (error) self->m_queue.clear();
      self->Next();
    };
    switch (frame.What) {
      case Frame::Kind::Text:
      case Frame::Kind::Binary:
        m_ws.text(frame.What == Frame::Kind::Text);
        m_ws.async_write(asio::buffer(frame.Payload), done);
        break;
      case Frame::Kind::Ping:
        m_ws.async_ping({}, done);
        break;
      case Frame::Kind::Close:
        m_ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(frame.Code), frame.Payload), done);
        break;
    }
  }

  TestTlsServer& m_server;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> m_ws;
  beast::flat_buffer m_buffer;
  http::request<http::string_body> m_request;
  std::deque<Frame> m_queue;
  bool m_busy = false;
  bool m_open = false;
  size_t m_index = 0;
};

TestTlsServer::TestTlsServer(const std::string& certificatePem, const std::string& privateKeyPem)
    : m_tls(asio::ssl::context::tls_server) {
  m_tls.use_certificate_chain(asio::buffer(certificatePem));
  m_tls.use_private_key(asio::buffer(privateKeyPem), asio::ssl::context::pem);
}

TestTlsServer::~TestTlsServer() { Stop(); }

bool TestTlsServer::Start(uint16_t port, std::string* error) {
  if (m_thread.joinable()) {
    if (error) *error = "already serving";
    return false;
  }
  auto io = std::make_unique<asio::io_context>();
  auto acceptor = std::make_unique<tcp::acceptor>(*io);
  boost::system::error_code failure;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor->open(endpoint.protocol(), failure);
  if (!failure) acceptor->set_option(asio::socket_base::reuse_address(true), failure);
  if (!failure) acceptor->bind(endpoint, failure);
  if (!failure) acceptor->listen(asio::socket_base::max_listen_connections, failure);
  if (failure) {
    if (error) *error = failure.message();
    return false;
  }
  m_port = acceptor->local_endpoint().port();
  m_io = std::move(io);
  m_acceptor = std::move(acceptor);
  m_work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m_io->get_executor());
  Accept();
  m_thread = std::thread([this] { m_io->run(); });
  return true;
}

void TestTlsServer::Stop() {
  if (!m_thread.joinable()) return;
  Resume();
  asio::post(*m_io, [this] {
    m_acceptor->close();
    for (const auto& weak : m_connections) {
      if (auto connection = weak.lock()) connection->Drop();
    }
    m_work.reset();
  });
  m_thread.join();
  m_connections.clear();
  m_acceptor.reset();
  m_io.reset();
}

void TestTlsServer::Hang() {
  if (!m_io) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hung = true;
  }
  asio::post(*m_io, [this] {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_hung; });
  });
}

void TestTlsServer::Resume() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hung = false;
  }
  m_changed.notify_all();
}

void TestTlsServer::Accept() {
  m_acceptor->async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
    if (error) return;
    Record([](State& state) { ++state.Accepted; });
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    m_connections.push_back(connection);
    connection->Run();
    Accept();
  });
}

TestTlsServer::State TestTlsServer::Snapshot() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

bool TestTlsServer::WaitUntil(const std::function<bool(const State&)>& done, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return done(m_state); });
}

template <typename Change>
void TestTlsServer::Record(Change change) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    change(m_state);
  }
  m_changed.notify_all();
}

void TestTlsServer::Post(size_t session, Frame frame) {
  if (!m_io) return;
  asio::post(*m_io, [this, session, frame = std::move(frame)]() mutable {
    if (session >= m_sessions.size()) return;
    if (auto connection = m_sessions[session].lock()) connection->Queue(std::move(frame));
  });
}

void TestTlsServer::SendText(size_t session, std::string payload) {
  Post(session, {Frame::Kind::Text, std::move(payload)});
}

void TestTlsServer::SendBinary(size_t session, std::string payload) {
  Post(session, {Frame::Kind::Binary, std::move(payload)});
}

void TestTlsServer::SendPing(size_t session) { Post(session, {Frame::Kind::Ping, {}}); }

void TestTlsServer::Close(size_t session, uint16_t code, std::string reason) {
  Post(session, {Frame::Kind::Close, std::move(reason), code});
}

}  // namespace qmz::testing
