#include "PivaloService/Source/websocket_server_app.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Common/logging.h"
#include "Platform/listen_address.h"

namespace qmz {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Time for the TLS handshake and the upgrade request of a new connection.
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr int kAbnormalClosure = 1006;

int PassphraseCallback(char* buffer, int size, int, void* userData) {
  const auto* passphrase = static_cast<const std::string*>(userData);
  if (passphrase == nullptr || size <= 0) return 0;
  const int length = static_cast<int>(std::min<size_t>(passphrase->size(), static_cast<size_t>(size)));
  std::memcpy(buffer, passphrase->data(), static_cast<size_t>(length));
  return length;
}

// Certificate chain and private key from PEM files; the key is decrypted with the pass phrase.
bool LoadCertificateAndKey(SSL_CTX* context, const SocketContextOptions& options) {
  std::string passphrase = options.Passphrase;
  SSL_CTX_set_default_passwd_cb(context, PassphraseCallback);
  SSL_CTX_set_default_passwd_cb_userdata(context, &passphrase);
  const bool loaded = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                      SSL_CTX_use_certificate_chain_file(context, options.CertFileName.c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(context, options.KeyFileName.c_str(), SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_check_private_key(context) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  SSL_CTX_set_default_passwd_cb(context, nullptr);
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  ERR_clear_error();
  return loaded;
}

// The close code and reason that the close handler reports for the error that ended a connection.
std::pair<int, std::string> CloseCause(const boost::system::error_code& error, const websocket::close_reason& reason) {
  if (error == websocket::error::closed) return {reason.code, std::string(reason.reason.data(), reason.reason.size())};
  if (error == websocket::error::message_too_big) return {kAbnormalClosure, "Received too big message"};
  if (error == websocket::error::bad_frame_payload) return {kAbnormalClosure, "Received invalid UTF-8"};
  if (error == beast::error::timeout) return {kAbnormalClosure, "WebSocket timed out from inactivity"};
  return {kAbnormalClosure, std::string()};
}

// Opens, binds and listens on the endpoint; false with the error, the acceptor closed.
bool ListenOn(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint,
              boost::system::error_code& error) {
  acceptor.open(endpoint.protocol(), error);
  if (!error) ClaimListenAddress(acceptor, error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) return true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return false;
}

}  // namespace

WebSocketConnection::WebSocketConnection(WebSocketServerApp& app, asio::ip::tcp::socket socket)
    : m_app(app), m_ws(beast::tcp_stream(std::move(socket)), app.m_tls) {}

void WebSocketConnection::Subscribe(const std::string& topic) {
  if (m_finished) return;
  m_app.m_topics[topic].insert(this);
}

bool WebSocketConnection::Send(std::string_view message, WebSocketOpCode opCode) {
  if (!m_upgraded || m_finished) return false;
  if (m_bufferedBytes > m_app.m_behavior.MaxBackpressure) return false;
  m_queue.push_back(Frame{std::string(message), opCode});
  m_bufferedBytes += message.size();
  if (m_writing) {
    m_backpressured = true;
  } else {
    Write();
  }
  return true;
}

void WebSocketConnection::Run() {
  beast::get_lowest_layer(m_ws).expires_after(kHandshakeTimeout);
  m_ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                    [self = shared_from_this()](const boost::system::error_code& error) {
                                      self->OnTlsHandshake(error);
                                    });
}

void WebSocketConnection::OnTlsHandshake(const boost::system::error_code& error) {
  if (error) return Finish(error);
  beast::get_lowest_layer(m_ws).expires_never();  // the WebSocket layer keeps its own time-outs now
  const WebSocketBehavior& behavior = m_app.m_behavior;
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = kHandshakeTimeout;
  timeout.idle_timeout = behavior.IdleTimeout;
  timeout.keep_alive_pings = true;
  m_ws.set_option(timeout);
  m_ws.read_message_max(behavior.MaxPayloadLength);
  m_ws.auto_fragment(false);
  m_ws.async_accept([self = shared_from_this()](const boost::system::error_code& acceptError) {
    self->OnUpgrade(acceptError);
  });
}

void WebSocketConnection::OnUpgrade(const boost::system::error_code& error) {
  if (error) return Finish(error);
  m_upgraded = true;
  if (m_app.m_behavior.Open) m_app.m_behavior.Open(this);
  if (!m_finished) Read();
}

void WebSocketConnection::Read() {
  m_ws.async_read(m_buffer, [self = shared_from_this()](const boost::system::error_code& error, size_t) {
    self->OnRead(error);
  });
}

void WebSocketConnection::OnRead(const boost::system::error_code& error) {
  if (error) return Finish(error);
  const std::string payload = beast::buffers_to_string(m_buffer.data());
  m_buffer.consume(m_buffer.size());
  if (m_app.m_behavior.Message) {
    m_app.m_behavior.Message(this, payload, m_ws.got_text() ? WebSocketOpCode::Text : WebSocketOpCode::Binary);
  }
  if (!m_finished) Read();
}

void WebSocketConnection::Write() {
  m_writing = true;
  const Frame& frame = m_queue.front();
  m_ws.text(frame.OpCode == WebSocketOpCode::Text);
  m_ws.async_write(asio::buffer(frame.Payload), [self = shared_from_this()](const boost::system::error_code& error,
                                                                            size_t) { self->OnWrite(error); });
}

void WebSocketConnection::OnWrite(const boost::system::error_code& error) {
  m_writing = false;
  if (error || m_finished) {
    // The pending read ends the connection; drop what waits.
    m_queue.clear();
    m_bufferedBytes = 0;
    if (!m_finished) ForceClose();
    return;
  }
  m_bufferedBytes -= m_queue.front().Payload.size();
  m_queue.pop_front();
  if (!m_queue.empty()) return Write();
  if (m_backpressured) {
    m_backpressured = false;
    if (m_app.m_behavior.Drain) m_app.m_behavior.Drain(this);
  }
}

void WebSocketConnection::ForceClose() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(m_ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(m_ws).close();
}

void WebSocketConnection::Finish(const boost::system::error_code& error) {
  if (m_finished) return;
  m_finished = true;
  std::shared_ptr<WebSocketConnection> self = shared_from_this();
  if (m_upgraded && m_app.m_behavior.Close) {
    const auto [code, reason] = CloseCause(error, m_ws.reason());
    m_app.m_behavior.Close(this, code, reason);
  }
  ForceClose();
  m_app.OnConnectionFinished(this);
}

WebSocketServerApp::WebSocketServerApp(asio::io_context& loop, const SocketContextOptions& options)
    : m_loop(loop), m_tls(asio::ssl::context::tls_server) {
  m_hasHttpContext = LoadCertificateAndKey(m_tls.native_handle(), options);
  if (!m_hasHttpContext) {
    LOG(ERROR) << "qmz::WebSocketServerApp::WebSocketServerApp() cannot load the TLS certificate or private key";
  }
}

WebSocketServerApp::~WebSocketServerApp() {
  Close();
}

WebSocketServerApp& WebSocketServerApp::WebSocket(WebSocketBehavior behavior) {
  m_behavior = std::move(behavior);
  return *this;
}

WebSocketServerApp& WebSocketServerApp::Listen(const std::vector<std::string>& hosts, uint16_t port,
                                               const std::function<void(asio::ip::tcp::acceptor*)>& handler) {
  if (!m_hasHttpContext || m_closed || !m_listeners.empty()) {
    handler(nullptr);
    return *this;
  }
  std::vector<std::unique_ptr<Listener>> listening;
  boost::system::error_code error;
  for (const std::string& host : hosts) {
    const asio::ip::address address = asio::ip::make_address(host, error);
    if (error) break;
    auto listener = std::make_unique<Listener>(m_loop);
    if (ListenOn(listener->Acceptor, {address, port}, error)) {
      if (port == 0) port = listener->Acceptor.local_endpoint().port();
      listening.push_back(std::move(listener));
    } else if (error == boost::system::errc::address_family_not_supported ||
               error == boost::system::errc::address_not_available) {
      error.clear();  // this machine lacks the address: its clients cannot use it either
    } else {
      break;
    }
  }
  if (error || listening.empty()) {
    handler(nullptr);
    return *this;  // the listeners made so far close as they go
  }
  m_listeners = std::move(listening);
  for (const auto& listener : m_listeners) Accept(*listener);
  handler(&m_listeners.front()->Acceptor);
  return *this;
}

void WebSocketServerApp::Accept(Listener& listener) {
  listener.Acceptor.async_accept([this, &listener](const boost::system::error_code& error,
                                                   asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted || m_closed || !listener.Acceptor.is_open()) return;
    if (error) {
      // The pending connection stays queued; trying again at once would only spin.
      listener.AcceptRetry.expires_after(std::chrono::milliseconds(100));
      listener.AcceptRetry.async_wait([this, &listener](const boost::system::error_code& waitError) {
        if (!waitError && !m_closed) Accept(listener);
      });
      return;
    }
    // Each frame leaves at once: with Nagle's algorithm a small frame waits while the peer has not yet
    // acknowledged the previous one, which a peer may delay by up to 40 ms (a broadcast right after the
    // greeting's reply). A socket that refuses the option still serves, only slower.
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto connection = std::make_shared<WebSocketConnection>(*this, std::move(socket));
    m_connections.insert(connection);
    connection->Run();
    Accept(listener);
  });
}

void WebSocketServerApp::Close() {
  m_closed = true;
  boost::system::error_code ignored;
  for (const auto& listener : m_listeners) {
    listener->AcceptRetry.cancel();
    listener->Acceptor.close(ignored);
  }
  const auto connections = m_connections;  // each close removes itself from the set
  for (const auto& connection : connections) connection->ForceClose();
}

size_t WebSocketServerApp::Publish(const std::string& topic, std::string_view message, WebSocketOpCode opCode) {
  auto subscribers = m_topics.find(topic);
  if (subscribers == m_topics.end()) return 0;
  size_t sent = 0;
  for (WebSocketConnection* connection : subscribers->second) {
    if (connection->Send(message, opCode)) ++sent;
  }
  return sent;
}

void WebSocketServerApp::OnConnectionFinished(WebSocketConnection* connection) {
  for (auto& [topic, subscribers] : m_topics) subscribers.erase(connection);
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (it->get() == connection) {
      m_connections.erase(it);
      break;
    }
  }
}

}  // namespace qmz
