// bare_tls_server CERTIFICATE.pem KEY.pem: the bare counterpart of the service in the benchmarks, a Beast
// TLS WebSocket server on 127.0.0.1 and nothing else. It prints its port as the first line of standard
// output. Its standard input is a series of frames, each a line with the frame's length in bytes and then
// that many bytes; it pushes each as one text frame to every connection, and ends at the end of the input.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bare_push_server.h"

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
  if (argc != 3 || !ReadFile(argv[1], &certificate) || !ReadFile(argv[2], &key)) {
    std::fprintf(stderr, "usage: bare_tls_server CERTIFICATE.pem KEY.pem (readable PEM files)\n");
    return 2;
  }
  try {
    qmz::benchmarks::BarePushServer server(certificate, key);
    std::cout << server.Port() << std::endl;
    for (std::string length; std::getline(std::cin, length);) {
      std::string frame(std::stoul(length), '\0');
      if (!std::cin.read(frame.data(), static_cast<std::streamsize>(frame.size()))) break;
      server.Push(std::move(frame));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bare_tls_server: %s\n", error.what());
    return 1;
  }
  return 0;
}
