// bare_tls_server CERTIFICATE.pem KEY.pem STAMP_FILE: the bare counterpart of the service in the
// benchmarks, a Beast TLS WebSocket server on 127.0.0.1 and nothing else. It prints its port as the first
// line of standard output. Its standard input is a series of frames, each a line with the frame's length
// in bytes and then that many bytes; it pushes each as one text frame to every connection, and ends at the
// end of the input. Each push appends its stamp to STAMP_FILE once Push has returned: the time at which
// the push began, the point where the service's push is stamped too.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bare_push_server.h"
#include "listener_stamps.h"

namespace {

bool ReadFile(const char* path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return static_cast<bool>(in) && !text->empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string certificate;
  std::string key;
  if (argc != 4 || !ReadFile(argv[1], &certificate) || !ReadFile(argv[2], &key)) {
    std::fprintf(stderr, "usage: bare_tls_server CERTIFICATE.pem KEY.pem STAMP_FILE (readable PEM files)\n");
    return 2;
  }
  const int stampFile = qmz::benchmarks::OpenStampFile(argv[3]);
  if (stampFile < 0) {
    std::fprintf(stderr, "bare_tls_server: cannot open %s\n", argv[3]);
    return 2;
  }
  int result = 0;
  try {
    qmz::benchmarks::BarePushServer server(certificate, key);
    std::cout << server.Port() << std::endl;
    for (std::string length; std::getline(std::cin, length);) {
      std::string frame(std::stoul(length), '\0');
      if (!std::cin.read(frame.data(), static_cast<std::streamsize>(frame.size()))) break;
      const auto begun = std::chrono::steady_clock::now();
      server.Push(std::move(frame));
      if (!qmz::benchmarks::AppendStamp(stampFile, begun)) std::fprintf(stderr, "bare_tls_server: a stamp was not written\n");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bare_tls_server: %s\n", error.what());
    result = 1;
  }
  ::close(stampFile);
  return result;
}
