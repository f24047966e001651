// The service's TLS WebSocket server on its own thread: the server body with its loop, its start, its stop
// through the loop, the kill of a server thread that does not end, the greeting and the publishing of
// messages on "BroadcastAll".
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include "Common/channel_message.h"
#include "Common/logging.h"
#include "Common/tls_provisioning.h"
#include "PivaloService/Source/process_util_win32.h"
#include "Platform/thread_kill.h"
#include "PivaloService/Source/PivaloService.h"
#include "PivaloService/Source/key_pass_phrase.h"

namespace qmz {

namespace {

// The endpoint is a channel between the service and the agents of this machine only: both loopback
// addresses, so that a client of "localhost" finds the service on whichever it tries first.
const std::vector<std::string> kListenAddresses = {"127.0.0.1", "::1"};
constexpr const char* kTopic = "BroadcastAll";
constexpr int kServerThreadStopLimitMs = 3000;

// The full path of a file in the folder of the running executable, in UTF-8.
std::string PathBesideExecutable(const wchar_t* fileName) {
  return juce::String(GetPathBesideExecutable(fileName).c_str()).toStdString();
}

}  // namespace

void PivaloService::EndServerThread() {
  if (m_serverThread.stopThread(kServerThreadStopLimitMs)) return;
  // Killed: the server body never freed its loop, and nothing may reach it any more.
  std::lock_guard<std::mutex> lock(m_loopMutex);
  m_loop = nullptr;
}

void PivaloService::StartWebSocketServer() {
  if (m_app) return;
  m_serverThread.ThreadFunction = [this](juce::Thread*) { RunWebSocketServer(); };
  m_serverThread.startThread();
}

void PivaloService::StopWebSocketServer() {
  std::lock_guard<std::mutex> lock(m_loopMutex);
  m_serverStopRequested = true;
  if (m_loop == nullptr) return;
  boost::asio::post(*m_loop, [this] {
    if (m_app) m_app->Close();
  });
}

void PivaloService::RunWebSocketServer() {
  SocketContextOptions options;
  // Not owned by a scope: a server thread killed while the loop runs leaves it allocated, so that nothing
  // that still points to it (m_app, a task being posted) meets freed memory.
  boost::asio::io_context* loop = nullptr;
  // JUCE's thread swallows what its body throws, so the body catches it and tears down on that way out
  // too: a failing TLS set-up or a throwing handler must not leave m_loop or m_app behind.
  try {
    WebSocketBehavior behavior;
    behavior.MaxPayloadLength = 16384;
    behavior.IdleTimeout = std::chrono::seconds(120);
    behavior.MaxBackpressure = 65536;
    behavior.Open = [](WebSocketConnection*) { LOG(INFO) << "Received. open"; };
    behavior.Message = [this](WebSocketConnection* ws, std::string_view message, WebSocketOpCode opCode) {
      OnWebSocketMessage(ws, message, opCode);
    };
    behavior.Drain = [](WebSocketConnection*) { LOG(INFO) << "Received. drain"; };
    behavior.Close = [](WebSocketConnection*, int code, std::string_view reason) {
      LOG(INFO) << "Received. close\n"
                << "  code   : " << code << "\n"
                << "  message: " << std::string(reason);
    };

    options.KeyFileName = PathBesideExecutable(kServerKeyFileName);
    options.CertFileName = PathBesideExecutable(kServerCertificateFileName);
    GetKeyPassPhrase(&options.Passphrase);  // without it the key does not load and listening fails below

    loop = new boost::asio::io_context(1);
    bool stopRequested = false;
    {
      // A stop that came before this point found no loop to hand its close to: the body ends here.
      std::lock_guard<std::mutex> lock(m_loopMutex);
      stopRequested = m_serverStopRequested;
      if (!stopRequested) m_loop = loop;
    }
    if (!stopRequested) {
      m_app = std::make_unique<WebSocketServerApp>(*loop, options);
      OPENSSL_cleanse(options.Passphrase.data(), options.Passphrase.size());
      m_app->WebSocket(std::move(behavior));

      const auto onListen = [](boost::asio::ip::tcp::acceptor* listenSocket) {
        if (listenSocket != nullptr) {
          LOG(INFO) << "Listening on port: " << kChannelPort;
        } else {
          LOG(ERROR) << "Failed to listen on WebSocket port: " << kChannelPort;
        }
      };
      if (m_app->HasHttpContext()) {
        m_app->Listen(kListenAddresses, kChannelPort, onListen);
      } else {
        onListen(nullptr);
      }

      loop->run();
    }
  } catch (const std::exception& error) {
    LOG(ERROR) << "qmz::PivaloService::RunWebSocketServer() the server failed: " << error.what();
  } catch (...) {
    RethrowIfThreadKill();  // a server thread killed after its stop limit leaves its loop as it is
    LOG(ERROR) << "qmz::PivaloService::RunWebSocketServer() the server failed with an unknown exception";
  }

  OPENSSL_cleanse(options.Passphrase.data(), options.Passphrase.size());
  m_app.reset();
  {
    std::lock_guard<std::mutex> lock(m_loopMutex);
    m_loop = nullptr;
  }
  delete loop;  // tasks still queued are destroyed without running
  LOG(INFO) << "WebSocket server thread exit.";
}

juce::String PivaloService::OnWebSocketMessage(WebSocketConnection* ws, std::string_view message,
                                               WebSocketOpCode opCode) {
  if (opCode != WebSocketOpCode::Text) return {};
  const juce::String text = juce::String::fromUTF8(message.data(), static_cast<int>(message.size()));
  const ChannelMessage received = ChannelMessage::FromJson(text);
  if (received.Command != static_cast<uint8_t>(ChannelCommand::Hello)) return {};

  LOG(INFO) << "qmz::PivaloService::OnWebSocketMessage() PivaloAgent.exe ready!";
  ws->Subscribe(kTopic);
  const juce::String uuid = juce::Uuid().toDashedString();
  const std::string reply = ChannelMessage(ChannelCommand::HelloReply, uuid).ToJson().toStdString();
  ws->Send(reply, WebSocketOpCode::Text);
  return {};
}

void PivaloService::BroadcastMessage(ChannelCommand command, const juce::String& data) {
  const std::string message = ChannelMessage(command, data).ToJson().toStdString();
  if (m_app) m_app->Publish(kTopic, message, WebSocketOpCode::Text);
}

}  // namespace qmz
