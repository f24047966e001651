#include "bare_push_server.h"

#include <algorithm>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qmz::benchmarks {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

class BarePushServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, asio::ssl::context& tls) : m_ws(std::move(socket), tls) {}

  void Start() {
    auto self = shared_from_this();
    m_ws.next_layer().async_handshake(asio::ssl::stream_base::server, [self](beast::error_code handshakeError) {
      if (handshakeError) return self->End();
      self->m_ws.async_accept([self](beast::error_code error) {
        if (error) return self->End();
        self->m_open = true;
        self->Read();
        self->WriteNext();
      });
    });
  }

  void Send(const std::shared_ptr<const std::string>& text) {
    if (m_ended) return;
    m_queue.push_back(text);
    if (m_queue.size() == 1) WriteNext();
  }

  bool Ended() const { return m_ended; }

 private:
  // A read stays pending so that pings and the close handshake are answered.
  void Read() {
    auto self = shared_from_this();
    m_ws.async_read(m_buffer, [self](beast::error_code error, size_t) {
      if (error) return self->End();
      self->m_buffer.consume(self->m_buffer.size());
      self->Read();
    });
  }

  void WriteNext() {
    if (!m_open || m_queue.empty() || m_ended) return;
    auto self = shared_from_this();
    m_ws.text(true);
    m_ws.async_write(asio::buffer(*m_queue.front()), [self](beast::error_code error, size_t) {
      if (error) return self->End();
      self->m_queue.pop_front();
      self->WriteNext();
    });
  }

  void End() {
    m_ended = true;
    m_queue.clear();
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> m_ws;
  beast::flat_buffer m_buffer;
  std::deque<std::shared_ptr<const std::string>> m_queue;
  bool m_open = false;
  bool m_ended = false;
};

BarePushServer::BarePushServer(const std::string& certificatePem, const std::string& privateKeyPem, uint16_t port)
    : m_work(asio::make_work_guard(m_io)),
      m_tls(asio::ssl::context::tls_server),
      m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), port}) {
  m_tls.use_certificate_chain(asio::buffer(certificatePem));
  m_tls.use_private_key(asio::buffer(privateKeyPem), asio::ssl::context::pem);
  m_port = m_acceptor.local_endpoint().port();
  Accept();
  m_thread = std::thread([this] { m_io.run(); });
}

BarePushServer::~BarePushServer() {
  m_io.stop();
  m_thread.join();
}

void BarePushServer::Push(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  asio::post(m_io, [this, shared] {
    for (auto& connection : m_connections) connection->Send(shared);
  });
}

void BarePushServer::Accept() {
  m_acceptor.async_accept([this](beast::error_code error, asio::ip::tcp::socket socket) {
    if (error) return;
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [](const auto& connection) { return connection->Ended(); }),
                        m_connections.end());
    m_connections.push_back(std::make_shared<Connection>(std::move(socket), m_tls));
    m_connections.back()->Start();
    Accept();
  });
}

}  // namespace qmz::benchmarks
