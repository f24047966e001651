#include "PivaloAgent/Source/WebSocket/websocket_client.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <easylogging++.h>
#include <juce_core/juce_core.h>
#include <openssl/ssl.h>

#include "PivaloAgent/Source/WebSocket/certificate_pin.h"

namespace qmz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr const char* kUrlScheme = "wss://";
constexpr const char* kCertificateFileName = "server_crt.pem";
constexpr const char* kRequestPath = "/";
constexpr std::chrono::seconds kFirstRetryDelay{1};
constexpr std::chrono::seconds kLongestRetryDelay{8};
// Bounds the TCP connect, the TLS handshake and the WebSocket upgrade of one attempt.
constexpr std::chrono::seconds kOpenTimeout{5};
// A connection that has been silent for half of this gets a ping; one silent for all of it has lost its
// peer (a service that hangs without closing) and is left, and the client connects again.
constexpr std::chrono::seconds kIdleTimeout{10};
// Bounds the closing handshake that Stop starts.
constexpr std::chrono::seconds kCloseTimeout{2};
// The longest message the service sends or takes; a longer one ends the connection (close code 1009).
constexpr size_t kMessageLimit = 16384;

// The host of "wss://host"; empty when the url is not of that form.
std::string HostOf(std::string_view url) {
  const std::string_view scheme(kUrlScheme);
  if (url.substr(0, scheme.size()) != scheme) return {};
  const std::string_view host = url.substr(scheme.size());
  if (host.find_first_of("/:?#@ \t\r\n") != std::string_view::npos) return {};
  return std::string(host);
}

}  // namespace

// The loop, its thread and the connection. Everything but Start, Stop and Send runs on the loop thread.
class WebSocketClient::Connector {
 public:
  Connector(WebSocketClient& owner, std::string host, int32_t port)
      : m_owner(owner),
        m_host(std::move(host)),
        m_port(port),
        m_certificateFile(juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                              .getSiblingFile(kCertificateFileName)),
        m_work(asio::make_work_guard(m_io)),
        m_resolver(m_io),
        m_retryTimer(m_io) {}

  void Start() {
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    if (m_started || m_stopped) {
      LOG(WARNING) << "qmz::WebSocketClient::Start() the client has been started or stopped before";
      return;
    }
    try {
      m_thread = std::thread([this] {
        m_io.run();
        LOG(INFO) << "qmz::WebSocketClient::Start() WebSocket App stopped!";
      });
    } catch (const std::system_error& error) {
      LOG(ERROR) << "qmz::WebSocketClient::Start() cannot start the WebSocket thread: " << error.what();
      return;
    }
    m_started = true;
    m_loopThread = m_thread.get_id();
    asio::post(m_io, [this] { Connect(); });
  }

  void Stop(std::string_view reason) {
    {
      std::lock_guard<std::mutex> lock(m_lifeMutex);
      if (!m_stopped && m_started) {
        asio::post(m_io, [this, reason = std::string(reason)] { Shutdown(reason); });
      }
      m_stopped = true;
      // Called by a handler: the loop ends once the handler has returned.
      if (m_started && std::this_thread::get_id() == m_loopThread) return;
    }
    std::lock_guard<std::mutex> joinLock(m_joinMutex);
    if (m_thread.joinable()) m_thread.join();
  }

  bool Send(std::string message) {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(m_connectionMutex);
      if (!m_connection) {
        LOG(ERROR) << "qmz::WebSocketClient::Send() There is no valid WebSocket connection!";
        return false;
      }
      if (!m_connected) {
        LOG(ERROR) << "qmz::WebSocketClient::Send() The WebSocket is disconnected!";
        return false;
      }
      connection = m_connection;
    }
    asio::post(m_io, [this, connection, message = std::move(message)]() mutable {
      connection->Queue.push_back(std::move(message));
      if (!connection->Writing) WriteNext(connection);
    });
    return true;
  }

 private:
  struct Connection {
    Connection(asio::io_context& io, ssl::context tls) : Tls(std::move(tls)), Ws(io, Tls) {}
    ssl::context Tls;
    // Without per-message deflate, which the client never offers.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>, false> Ws;
    beast::flat_buffer Buffer;
    std::deque<std::string> Queue;
    bool Writing = false;
    bool PeerRejected = false;  // the presented certificate is not the installation's
  };

  void Connect() {
    if (m_stopping || m_attemptsEnded) return;
    CertificateDer expected = ReadCertificateDer(m_certificateFile);
    if (expected.empty()) {
      LOG(ERROR) << "qmz::WebSocketClient::Start() cannot read the server certificate \""
                 << m_certificateFile.getFullPathName().toStdString() << "\"";
      OnAttemptFailed();
      return;
    }
    ssl::context tls(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    auto attempt = std::make_shared<Connection>(m_io, std::move(tls));
    PinCertificate(attempt->Ws.next_layer(), std::move(expected), &attempt->PeerRejected);
    m_attempt = attempt;
    m_resolver.async_resolve(
        m_host, std::to_string(m_port),
        [this, attempt](const boost::system::error_code& error, const tcp::resolver::results_type& results) {
          OnResolved(attempt, error, results);
        });
  }

  void OnResolved(const std::shared_ptr<Connection>& attempt, const boost::system::error_code& error,
                  const tcp::resolver::results_type& results) {
    if (m_stopping) return;
    if (error) return OnAttemptFailed("resolve", error);
    beast::get_lowest_layer(attempt->Ws).expires_after(kOpenTimeout);
    beast::get_lowest_layer(attempt->Ws)
        .async_connect(results, [this, attempt](const boost::system::error_code& connectError, const tcp::endpoint&) {
          OnTcpConnected(attempt, connectError);
        });
  }

  void OnTcpConnected(const std::shared_ptr<Connection>& attempt, const boost::system::error_code& error) {
    if (m_stopping) return;
    if (error) return OnAttemptFailed("connect", error);
    attempt->Ws.next_layer().async_handshake(
        ssl::stream_base::client,
        [this, attempt](const boost::system::error_code& handshakeError) { OnTlsHandshake(attempt, handshakeError); });
  }

  void OnTlsHandshake(const std::shared_ptr<Connection>& attempt, const boost::system::error_code& error) {
    if (m_stopping) return;
    if (attempt->PeerRejected) {
      LOG(ERROR) << "qmz::WebSocketClient::Start() the server's certificate is not the one in \""
                 << m_certificateFile.getFullPathName().toStdString() << "\"";
    }
    if (error) return OnAttemptFailed("TLS handshake", error);
    OnTlsConnected(attempt);
  }

  void OnTlsConnected(const std::shared_ptr<Connection>& attempt) {
    beast::get_lowest_layer(attempt->Ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kOpenTimeout;
    timeouts.idle_timeout = kIdleTimeout;
    timeouts.keep_alive_pings = true;
    attempt->Ws.set_option(timeouts);
    attempt->Ws.read_message_max(kMessageLimit);
    attempt->Ws.async_handshake(
        m_host + ":" + std::to_string(m_port), kRequestPath,
        [this, attempt](const boost::system::error_code& error) { OnUpgraded(attempt, error); });
  }

  void OnUpgraded(const std::shared_ptr<Connection>& attempt, const boost::system::error_code& error) {
    if (m_stopping) return;
    if (error) return OnAttemptFailed("WebSocket upgrade", error);
    OnEstablished(attempt);
  }

  void OnEstablished(const std::shared_ptr<Connection>& connection) {
    m_attempt.reset();
    m_retryDelay = kFirstRetryDelay;
    connection->Ws.text(true);
    {
      std::lock_guard<std::mutex> lock(m_connectionMutex);
      m_connection = connection;
      m_connected = true;
    }
    LOG(INFO) << "connectToServer callback: WebSocket connection established";
    m_owner.OnConnectionMade();
    Read(connection);
  }

  void OnAttemptFailed(const char* step, const boost::system::error_code& error) {
    VLOG(5) << "qmz::WebSocketClient::Start() " << step << " failed: " << error.message();
    OnAttemptFailed();
  }

  void OnAttemptFailed() {
    if (m_attempt) beast::get_lowest_layer(m_attempt->Ws).close();
    m_attempt.reset();
    LOG(ERROR) << "connectToServer callback: Connect to WebSocket server failed:\n"
               << "  URL : " << m_owner.m_url << "\n"
               << "  Port: " << m_owner.m_port;
    if (!m_owner.OnConnectFailed()) {
      m_attemptsEnded = true;
      return;
    }
    const auto delay = m_retryDelay;
    m_retryDelay = std::min(m_retryDelay * 2, kLongestRetryDelay);
    ScheduleAttempt(delay);
  }

  void ScheduleAttempt(std::chrono::seconds delay) {
    if (m_stopping || m_attemptsEnded) return;
    m_retryTimer.expires_after(delay);
    m_retryTimer.async_wait([this](const boost::system::error_code& error) {
      if (!error) Connect();
    });
  }

  void Read(const std::shared_ptr<Connection>& connection) {
    connection->Ws.async_read(connection->Buffer,
                              [this, connection](const boost::system::error_code& error, size_t) {
                                OnRead(connection, error);
                              });
  }

  void OnRead(const std::shared_ptr<Connection>& connection, const boost::system::error_code& error) {
    if (!error) {
      if (connection->Ws.got_text()) {
        const std::string message = beast::buffers_to_string(connection->Buffer.data());
        connection->Buffer.consume(connection->Buffer.size());
        m_owner.OnMessage(message);
      } else {
        connection->Buffer.consume(connection->Buffer.size());
      }
      Read(connection);
      return;
    }
    if (error == websocket::error::closed) LOG(INFO) << "Web Socket message received: " << "Close";
    if (error == beast::error::timeout) {
      LOG(ERROR) << "qmz::WebSocketClient::SetConnectionLostHandler() the service has not answered for "
                 << kIdleTimeout.count() << " s";
    }
    VLOG(5) << "qmz::WebSocketClient::SetConnectionLostHandler() connection ended: " << error.message();
    {
      std::lock_guard<std::mutex> lock(m_connectionMutex);
      m_connected = false;
    }
    LOG(INFO) << "qmz::WebSocketClient::SetConnectionLostHandler() WebSocket disconnected!";
    m_owner.OnConnectionLost();
    {
      std::lock_guard<std::mutex> lock(m_connectionMutex);
      m_connection.reset();
    }
    beast::get_lowest_layer(connection->Ws).close();
    ScheduleAttempt(kFirstRetryDelay);
  }

  void WriteNext(const std::shared_ptr<Connection>& connection) {
    connection->Writing = true;
    connection->Ws.async_write(
        asio::buffer(connection->Queue.front()),
        [this, connection](const boost::system::error_code& error, size_t) { OnWrite(connection, error); });
  }

  void OnWrite(const std::shared_ptr<Connection>& connection, const boost::system::error_code& error) {
    connection->Queue.pop_front();
    if (error) connection->Queue.clear();
    if (connection->Queue.empty()) {
      connection->Writing = false;
    } else {
      WriteNext(connection);
    }
  }

  // Loop thread, once: no further attempts, the connection closed with 1000, then the loop runs out of work.
  void Shutdown(const std::string& reason) {
    m_stopping = true;
    m_work.reset();
    m_retryTimer.cancel();
    m_resolver.cancel();
    if (m_attempt) beast::get_lowest_layer(m_attempt->Ws).close();
    m_attempt.reset();
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(m_connectionMutex);
      if (!m_connection || !m_connected) return;
      m_connected = false;
      connection = m_connection;
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kCloseTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    connection->Ws.set_option(timeouts);
    connection->Ws.async_close(websocket::close_reason(websocket::close_code::normal, reason),
                               [connection](const boost::system::error_code&) {});
  }

  WebSocketClient& m_owner;
  const std::string m_host;
  const int32_t m_port;
  const juce::File m_certificateFile;

  asio::io_context m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  tcp::resolver m_resolver;
  asio::steady_timer m_retryTimer;
  std::chrono::seconds m_retryDelay = kFirstRetryDelay;
  std::shared_ptr<Connection> m_attempt;  // the attempt in progress
  bool m_stopping = false;
  bool m_attemptsEnded = false;  // the connect-failed handler answered false

  std::mutex m_connectionMutex;  // guards the two below, which Send reads on other threads
  std::shared_ptr<Connection> m_connection;
  bool m_connected = false;

  std::mutex m_joinMutex;  // held while the thread is joined
  std::mutex m_lifeMutex;  // guards the four below; Stop reads m_thread only once m_stopped is set
  bool m_started = false;
  bool m_stopped = false;
  std::thread::id m_loopThread;
  std::thread m_thread;
};

WebSocketClient::WebSocketClient(std::string_view url, int32_t port) : m_url(url), m_port(port) {
  std::string host = HostOf(url);
  if (host.empty() || port <= 0 || port > 65535) {
    LOG(ERROR) << "qmz::WebSocketClient::WebSocketClient() cannot use the url \"" << m_url << "\" and port " << port;
    return;
  }
  m_client = std::make_shared<Connector>(*this, std::move(host), port);
}

WebSocketClient::~WebSocketClient() {
  if (m_client) m_client->Stop({});
}

void WebSocketClient::Start() {
  if (!m_client) {
    LOG(ERROR) << "qmz::WebSocketClient::Start() the WebSocket client is not available";
    return;
  }
  m_client->Start();
}

void WebSocketClient::Stop(std::string_view reason) {
  if (m_client) m_client->Stop(reason);
}

bool WebSocketClient::Send(std::string message) {
  if (!m_client) {
    LOG(ERROR) << "qmz::WebSocketClient::Send() the WebSocket client is not available";
    return false;
  }
  return m_client->Send(std::move(message));
}

void WebSocketClient::SetMessageHandler(MessageHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  m_messageHandler = std::move(handler);
}

void WebSocketClient::SetConnectionLostHandler(ConnectionHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  m_connectionLostHandler = std::move(handler);
}

void WebSocketClient::SetConnectionMadeHandler(ConnectionHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  m_connectionMadeHandler = std::move(handler);
}

void WebSocketClient::SetConnectFailedHandler(ConnectFailedHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  m_connectFailedHandler = std::move(handler);
}

// Each call runs a copy, so that a handler may replace itself while it runs.
void WebSocketClient::OnMessage(std::string_view message) {
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  if (MessageHandler handler = m_messageHandler) handler(*this, message);
}

void WebSocketClient::OnConnectionMade() {
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  if (ConnectionHandler handler = m_connectionMadeHandler) handler(*this);
}

void WebSocketClient::OnConnectionLost() {
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  if (ConnectionHandler handler = m_connectionLostHandler) handler(*this);
}

bool WebSocketClient::OnConnectFailed() {
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  if (ConnectFailedHandler handler = m_connectFailedHandler) return handler();
  return true;
}

}  // namespace qmz
