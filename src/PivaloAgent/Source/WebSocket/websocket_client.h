// The agent's WebSocket client: one TLS endpoint, its own loop thread, reconnection until stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qmz {

// Connects over TLS to "wss://host" on a port and keeps connecting until Stop: after a failed attempt
// or a lost connection it tries again after a short back-off. The endpoint is accepted only when the
// certificate it presents is the one in "server_crt.pem" beside the executable, read at every attempt.
//
// Handlers run on the client's loop thread. Setting a handler (also to empty) from any thread waits
// for a call of the handler it replaces to return, so once the setter returns the old handler never
// runs again. Stop closes the connection with code 1000 and returns when the loop thread has ended, so
// no handler can run afterwards and the client may be destroyed. A handler may call Send, the setters
// and Stop (which then returns at once; the loop ends after the handler); it must not destroy the client.
class WebSocketClient {
 public:
  using MessageHandler = std::function<void(WebSocketClient&, std::string_view)>;
  using ConnectionHandler = std::function<void(WebSocketClient&)>;
  using ConnectFailedHandler = std::function<bool()>;

  // url: the scheme "wss://" and the host name, without port or path.
  WebSocketClient(std::string_view url, int32_t port);
  // Stops the client first when it still runs.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Starts the loop thread and the first connect attempt; returns at once. Only the first call acts.
  void Start();

  // Closes the connection (code 1000 and the reason), ends the attempts and the loop thread.
  void Stop(std::string_view reason);

  // Hands one text frame to the connection; false (and an ERROR line) without one.
  bool Send(std::string message);

  // Called with each text frame.
  void SetMessageHandler(MessageHandler handler);
  // Called when an established connection has closed.
  void SetConnectionLostHandler(ConnectionHandler handler);
  // Called after each successful connect.
  void SetConnectionMadeHandler(ConnectionHandler handler);
  // Called after each failed connect attempt; false ends the attempts.
  void SetConnectFailedHandler(ConnectFailedHandler handler);

 private:
  class Connector;
  friend class Connector;

  // Called by the connector on the loop thread.
  void OnMessage(std::string_view message);
  void OnConnectionMade();
  void OnConnectionLost();
  bool OnConnectFailed();

  std::shared_ptr<Connector> m_client;  // null when the url is not usable
  MessageHandler m_messageHandler;
  ConnectionHandler m_connectionMadeHandler;
  ConnectionHandler m_connectionLostHandler;
  ConnectFailedHandler m_connectFailedHandler;
  std::string m_url;
  int32_t m_port;
  // Held while a handler runs and while one is replaced.
  std::recursive_mutex m_handlerMutex;
};

}  // namespace qmz
