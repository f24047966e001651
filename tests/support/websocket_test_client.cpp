#include "websocket_test_client.h"

#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qmz::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

WebSocketTestClient::WebSocketTestClient(std::string address)
    : m_address(std::move(address)), m_tls(asio::ssl::context::tls_client) {}

WebSocketTestClient::~WebSocketTestClient() {
  if (m_thread.joinable()) {
    asio::post(m_io, [this] {
      if (m_ws) beast::get_lowest_layer(*m_ws).close();
      m_workGuard.reset();
    });
    m_thread.join();
  }
}

bool WebSocketTestClient::Connect(uint16_t port, const std::string& trustedCertificateFile, const std::string& path,
                                  bool readFrames, std::string* error) {
  try {
    m_tls.set_verify_mode(asio::ssl::verify_peer);
    m_tls.load_verify_file(trustedCertificateFile);
    m_ws = std::make_unique<Stream>(m_io, m_tls);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ws->next_layer().native_handle()), m_address.c_str());
    const asio::ip::address address = asio::ip::make_address(m_address);
    beast::get_lowest_layer(*m_ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(*m_ws).connect(asio::ip::tcp::endpoint(address, port));
    m_ws->next_layer().handshake(asio::ssl::stream_base::client);
    beast::get_lowest_layer(*m_ws).expires_never();
    const std::string host = address.is_v6() ? "[" + m_address + "]" : m_address;
    m_ws->handshake(host + ":" + std::to_string(port), path);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    m_ws.reset();
    return false;
  }
  m_ws->auto_fragment(false);
  m_ws->read_message_max(0);
  // The work guard keeps the thread alive while nothing is read.
  m_workGuard =
      std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(m_io.get_executor());
  if (readFrames) Read();
  m_thread = std::thread([this] { m_io.run(); });
  return true;
}

void WebSocketTestClient::StartReading() {
  asio::post(m_io, [this] { Read(); });
}

void WebSocketTestClient::Read() {
  m_ws->async_read(m_buffer, [this](const boost::system::error_code& error, size_t) {
    if (error) return End(error);
    Frame frame{m_ws->got_text(), beast::buffers_to_string(m_buffer.data()), std::chrono::steady_clock::now()};
    m_buffer.consume(m_buffer.size());
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_frames.push_back(std::move(frame));
    }
    m_changed.notify_all();
    Read();
  });
}

void WebSocketTestClient::End(const boost::system::error_code& error) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_closed) {
      Closed closed;
      closed.Error = error;
      if (error == websocket::error::closed) {
        closed.Code = m_ws->reason().code;
        closed.Reason = std::string(m_ws->reason().reason.data(), m_ws->reason().reason.size());
      }
      m_closed = closed;
    }
  }
  m_changed.notify_all();
  m_workGuard.reset();  // the thread ends once nothing is left to do
}

bool WebSocketTestClient::Write(std::string_view payload, bool text) {
  if (!m_ws) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  auto copy = std::make_shared<std::string>(payload);
  asio::post(m_io, [this, done, copy, text] {
    m_ws->text(text);
    m_ws->async_write(asio::buffer(*copy), [done, copy](const boost::system::error_code& error, size_t) {
      done->set_value(!error);
    });
  });
  return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready && result.get();
}

bool WebSocketTestClient::SendText(std::string_view payload) { return Write(payload, true); }

bool WebSocketTestClient::SendBinary(std::string_view payload) { return Write(payload, false); }

std::optional<WebSocketTestClient::Frame> WebSocketTestClient::NextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait_for(lock, timeout, [this] { return !m_frames.empty() || m_closed.has_value(); });
  if (m_frames.empty()) return std::nullopt;
  Frame frame = std::move(m_frames.front());
  m_frames.pop_front();
  return frame;
}

std::optional<WebSocketTestClient::Closed> WebSocketTestClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait_for(lock, timeout, [this] { return m_closed.has_value(); });
  return m_closed;
}

bool WebSocketTestClient::Close(uint16_t code, const std::string& reason) {
  if (!m_ws) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  asio::post(m_io, [this, done, code, reason] {
    m_ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [done](const boost::system::error_code& error) {
      done->set_value(!error);
    });
  });
  return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready && result.get();
}

}  // namespace qmz::testing
