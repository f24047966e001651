// The channel text as both programs receive it: the bytes of one text frame go to the service's
// message handler and to the agent's, and the agent's reading of them is mapped to a picture and
// written back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "PivaloAgent/Source/WebSocket/websocket_client.h"
#include "Common/channel_message.h"
#include "PivaloAgent/Source/vantic_user_process.h"
#include "fuzz/fuzz_support.h"
#include "support/server_test_support.h"

namespace {

// The receiving ends: a service with a connection that is not open (what it sends is dropped) and an
// agent core with a client that is not started.
struct Receivers {
  boost::asio::io_context io;
  qmz::WebSocketServerApp app{io, qmz::SocketContextOptions{}};
  qmz::WebSocketConnection connection{app, boost::asio::ip::tcp::socket(io)};
  qmz::PivaloService service;
  qmz::WebSocketClient client{"wss://localhost", 6262};
  qmz::VanticUserProcess agent;
};

Receivers* g_receivers = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmz::fuzzing::SetUpProcess();
  g_receivers = new Receivers;  // kept to the end of the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  qmz::PivaloServiceTestAccess::OnWebSocketMessage(g_receivers->service, &g_receivers->connection, frame,
                                                   qmz::WebSocketOpCode::Text);
  g_receivers->agent.OnWebSocketMessage(g_receivers->client, std::string(frame));
  const qmz::ChannelMessage message =
      qmz::ChannelMessage::FromJson(juce::String::fromUTF8(frame.data(), static_cast<int>(frame.size())));
  qmz::OSDTypeOfCommand(message);
  message.ToJson();
  return 0;
}
