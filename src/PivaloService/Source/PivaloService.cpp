#include "PivaloService/Source/PivaloService.h"

#include <string>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include "Common/logging.h"
#include "Common/microphone_util.h"
#include "Platform/shell_path_api.h"
#include "PivaloService/Source/key_pass_phrase.h"

namespace qmz {

namespace {

constexpr uint16_t kPort = 6262;
// The endpoint is a channel between the service and the agents of this machine only.
constexpr const char* kListenAddress = "127.0.0.1";
constexpr const char* kTopic = "BroadcastAll";
constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
constexpr DWORD kModulePathLength = 520;

// The full path of a file in the folder of the running executable, in UTF-8.
std::string PathBesideExecutable(const wchar_t* fileName) {
  wchar_t path[kModulePathLength] = {};
  GetModuleFileNameW(nullptr, path, kModulePathLength);
  PathRemoveFileSpecW(path);
  PathAppendW(path, fileName);
  return juce::String(path).toStdString();
}

const char* Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

PivaloService* PivaloService::s_service = nullptr;
bool PivaloService::s_consoleMode = false;

PivaloService::PivaloService()
    : m_loop(nullptr),
      m_statusHandle(nullptr),
      m_serviceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, kControlsAccepted, 0, 0, 0, 0},
      m_checkPoint(1) {
  LOG(INFO) << "qmz::PivaloService::PivaloService";
}

PivaloService::~PivaloService() {
  if (m_wmiEvent) m_wmiEvent->Stop();
  m_wmiEvent.reset();
  m_serverThread.ThreadFunction = nullptr;
}

BOOL PivaloService::ReportServiceStatus(DWORD currentState) {
  m_serviceStatus.dwCurrentState = currentState;
  return ReportServiceStatus();
}

BOOL PivaloService::ReportServiceStatus() {
  m_serviceStatus.dwWin32ExitCode = 0;
  m_serviceStatus.dwWaitHint = 0;
  if (m_serviceStatus.dwCurrentState == SERVICE_RUNNING || m_serviceStatus.dwCurrentState == SERVICE_STOPPED) {
    m_checkPoint = 0;
    m_serviceStatus.dwCheckPoint = 0;
  } else {
    m_serviceStatus.dwCheckPoint = ++m_checkPoint;
  }
  return SetServiceStatus(m_statusHandle, &m_serviceStatus);
}

void PivaloService::StartWebSocketServer() {
  if (m_app) return;
  m_serverThread.ThreadFunction = [this](juce::Thread*) { RunWebSocketServer(); };
  m_serverThread.startThread();
}

void PivaloService::StopWebSocketServer() {
  std::lock_guard<std::mutex> lock(m_loopMutex);
  if (m_loop == nullptr) return;
  boost::asio::post(*m_loop, [this] {
    if (m_app) m_app->Close();
  });
}

void PivaloService::RunWebSocketServer() {
  SocketContextOptions options;
  std::unique_ptr<boost::asio::io_context> loop;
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

    options.KeyFileName = PathBesideExecutable(L"server_key.pem");
    options.CertFileName = PathBesideExecutable(L"server_crt.pem");
    GetKeyPassPhrase(&options.Passphrase);  // without it the key does not load and listening fails below

    loop = std::make_unique<boost::asio::io_context>(1);
    {
      std::lock_guard<std::mutex> lock(m_loopMutex);
      m_loop = loop.get();
    }
    m_app = std::make_unique<WebSocketServerApp>(*loop, options);
    OPENSSL_cleanse(options.Passphrase.data(), options.Passphrase.size());
    m_app->WebSocket(std::move(behavior));

    const auto onListen = [](boost::asio::ip::tcp::acceptor* listenSocket) {
      if (listenSocket != nullptr) {
        LOG(INFO) << "Listening on port: " << kPort;
      } else {
        LOG(ERROR) << "Failed to listen on WebSocket port: " << kPort;
      }
    };
    if (m_app->HasHttpContext()) {
      m_app->Listen(kListenAddress, kPort, onListen);
    } else {
      onListen(nullptr);
    }

    loop->run();
  } catch (const std::exception& error) {
    LOG(ERROR) << "qmz::PivaloService::RunWebSocketServer() the server failed: " << error.what();
  } catch (...) {
    LOG(ERROR) << "qmz::PivaloService::RunWebSocketServer() the server failed with an unknown exception";
  }

  OPENSSL_cleanse(options.Passphrase.data(), options.Passphrase.size());
  m_app.reset();
  {
    std::lock_guard<std::mutex> lock(m_loopMutex);
    m_loop = nullptr;
  }
  loop.reset();  // tasks still queued are destroyed without running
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

bool PivaloService::PostBroadcast(ChannelCommand command, const juce::String& data) {
  std::lock_guard<std::mutex> lock(m_loopMutex);
  if (m_loop == nullptr) return false;
  boost::asio::post(*m_loop, [this, command, data] { BroadcastMessage(command, data); });
  return true;
}

void PivaloService::OnFanStatusChanged(bool fanMax) {
  VLOG(5) << "qmz::PivaloService::OnFanStatusChanged() Fan max: " << (fanMax ? "Yes" : "No");
  PostBroadcast(ChannelCommand::FanChanged, Flag(fanMax));
}

void PivaloService::OnTouchpadLocked(bool locked) { PostBroadcast(ChannelCommand::TouchpadChanged, Flag(locked)); }

void PivaloService::OnFnLockChanged(bool on) { PostBroadcast(ChannelCommand::FnLockChanged, Flag(on)); }

void PivaloService::OnMicrophoneKeyPressed() {
  const auto [set, muted] = ToggleMicrophoneMute();
  if (!set) return;
  PostBroadcast(ChannelCommand::MicrophoneChanged, Flag(muted));
}

void PivaloService::OnUsageModeChanged(UsageMode mode) {
  VLOG(5) << "qmz::PivaloService::OnUsageModeChanged() mode: " << static_cast<int>(mode);
  const char* data = mode == UsageMode::Turbo ? "0" : mode == UsageMode::Game ? "1" : "2";
  PostBroadcast(ChannelCommand::UsageModeChanged, data);
}

void PivaloService::OnCameraStatusChanged(bool on) { PostBroadcast(ChannelCommand::CameraChanged, Flag(on)); }

}  // namespace qmz
