// The service's TLS WebSocket server on Boost.Beast: one io_context (the loop), a listening socket per host,
// the connections, and topics that connections subscribe to. Every operation runs on the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace qmz {

class WebSocketServerApp;

// The TLS layer of a connection. Its WebSocket teardown ends the TLS session and the TCP connection and
// never fails, so a connection that this side fails reports why it failed, whatever the peer does with
// the TLS shutdown.
class TlsStream : public boost::beast::ssl_stream<boost::beast::tcp_stream> {
 public:
  using boost::beast::ssl_stream<boost::beast::tcp_stream>::ssl_stream;
};

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TlsStream& stream, TeardownHandler&& handler) {
  stream.async_shutdown([&stream, handler = std::forward<TeardownHandler>(handler)](
                            const boost::system::error_code&) mutable {
    boost::beast::get_lowest_layer(stream).close();
    handler(boost::system::error_code());
  });
}

// The record kept with each connection of the route; the server keeps no state of its own in it.
struct PerSocketData {
  std::string Text;
};

enum class WebSocketOpCode : uint8_t { Text = 1, Binary = 2 };

// One TLS connection: first the TLS and WebSocket handshakes, then an upgraded WebSocket connection.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(WebSocketServerApp& app, boost::asio::ip::tcp::socket socket);
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Subscribes the connection to a topic; a connection already subscribed stays subscribed once.
  void Subscribe(const std::string& topic);

  // Queues one unfragmented, uncompressed frame. False when the frame is dropped: the connection is not
  // open, or more than the route's maximum backpressure is already waiting to be written.
  bool Send(std::string_view message, WebSocketOpCode opCode);

  // Bytes queued and not yet written out.
  size_t GetBufferedAmount() const { return m_bufferedBytes; }

  PerSocketData UserData;

 private:
  friend class WebSocketServerApp;

  void Run();
  void OnTlsHandshake(const boost::system::error_code& error);
  void OnUpgrade(const boost::system::error_code& error);
  void Read();
  void OnRead(const boost::system::error_code& error);
  void Write();
  void OnWrite(const boost::system::error_code& error);
  void ForceClose();
  void Finish(const boost::system::error_code& error);

  struct Frame {
    std::string Payload;
    WebSocketOpCode OpCode;
  };

  WebSocketServerApp& m_app;
  boost::beast::websocket::stream<TlsStream> m_ws;
  boost::beast::flat_buffer m_buffer;
  std::deque<Frame> m_queue;
  size_t m_bufferedBytes = 0;
  bool m_writing = false;
  bool m_backpressured = false;
  bool m_upgraded = false;
  bool m_finished = false;
};

// What the route does with its connections. Compression is always off.
struct WebSocketBehavior {
  size_t MaxPayloadLength = 16384;
  // A silent connection gets a ping after half of it and is closed when it has passed.
  std::chrono::seconds IdleTimeout{120};
  // Frames for a connection with more than this waiting are dropped; the connection stays open.
  size_t MaxBackpressure = 65536;

  std::function<void(WebSocketConnection*)> Open;
  std::function<void(WebSocketConnection*, std::string_view message, WebSocketOpCode opCode)> Message;
  // The connection has written out what was waiting after a frame had to queue behind another.
  std::function<void(WebSocketConnection*)> Drain;
  // Code and reason of a close frame from the peer, else 1006 with the cause (empty when the connection
  // was closed by this side or dropped by the peer).
  std::function<void(WebSocketConnection*, int code, std::string_view reason)> Close;
};

struct SocketContextOptions {
  std::string KeyFileName;   // PEM private key, encrypted with the pass phrase
  std::string CertFileName;  // PEM certificate chain
  std::string Passphrase;    // not kept by the app
};

class WebSocketServerApp {
 public:
  // Loads the TLS context (TLS 1.2 or later); HasHttpContext tells whether that worked.
  WebSocketServerApp(boost::asio::io_context& loop, const SocketContextOptions& options);
  ~WebSocketServerApp();
  WebSocketServerApp(const WebSocketServerApp&) = delete;
  WebSocketServerApp& operator=(const WebSocketServerApp&) = delete;

  bool HasHttpContext() const { return m_hasHttpContext; }

  // The route: every path is upgraded to a WebSocket connection with this behaviour.
  WebSocketServerApp& WebSocket(WebSocketBehavior behavior);

  // Listens on each of the hosts at the port (0: the port that the first one is given) and calls the
  // handler with the first listening socket, or with null when listening failed or the app has no TLS
  // context. A host whose address this machine does not have (no IPv6) is left out; any other failure,
  // on any host, fails the whole listen and leaves nothing listening.
  WebSocketServerApp& Listen(const std::vector<std::string>& hosts, uint16_t port,
                             const std::function<void(boost::asio::ip::tcp::acceptor*)>& handler);

  // Closes the listening sockets and then every connection, without close frames; with no socket left
  // the loop's run returns.
  void Close();

  // Sends the message to every connection subscribed to the topic; the number of connections that took it.
  size_t Publish(const std::string& topic, std::string_view message, WebSocketOpCode opCode);

 private:
  friend class WebSocketConnection;

  // A listening socket of one host.
  struct Listener {
    explicit Listener(boost::asio::io_context& loop) : Acceptor(loop), AcceptRetry(loop) {}
    boost::asio::ip::tcp::acceptor Acceptor;
    boost::asio::steady_timer AcceptRetry;  // a failed accept (no descriptor left) is retried after a pause
  };

  void Accept(Listener& listener);
  void OnConnectionFinished(WebSocketConnection* connection);

  boost::asio::io_context& m_loop;
  boost::asio::ssl::context m_tls;
  bool m_hasHttpContext = false;
  bool m_closed = false;
  WebSocketBehavior m_behavior;
  std::vector<std::unique_ptr<Listener>> m_listeners;  // one per host served
  std::set<std::shared_ptr<WebSocketConnection>> m_connections;
  std::map<std::string, std::set<WebSocketConnection*>> m_topics;
};

}  // namespace qmz
