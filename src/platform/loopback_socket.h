// Raw loopback sockets for the HTTP layer's tests, on POSIX and Winsock alike: a listener that may
// never accept, connections started without waiting, and the reads and writes of a hand-made server.
// Tests only; the program itself speaks HTTP through the HTTP layer.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::platform::test {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(NativeSocket s) : s_(s) {}
  LoopbackSocket(LoopbackSocket&& other) noexcept : s_(std::exchange(other.s_, kNoSocket)) {}
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::exchange(other.s_, kNoSocket);
    }
    return *this;
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { close(); }

  // Listens on an ephemeral loopback port with the given queue length; accepts nothing by itself.
  static LoopbackSocket listening(int backlog) {
    LoopbackSocket s(open());
    sockaddr_in addr = loopback(0);
    if (s.valid() && (::bind(s.s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                      ::listen(s.s_, backlog) != 0)) {
      s.close();
    }
    return s;
  }

  // Starts a connection to a loopback port and returns at once, connected or not.
  static LoopbackSocket connecting(int port) {
    LoopbackSocket s(open());
    if (!s.valid()) return s;
#ifdef _WIN32
    u_long on = 1;
    ::ioctlsocket(s.s_, static_cast<long>(FIONBIO), &on);
#else
    int on = 1;
    ::ioctl(s.s_, FIONBIO, &on);
#endif
    sockaddr_in addr = loopback(static_cast<std::uint16_t>(port));
    (void)::connect(s.s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return s;
  }

  bool valid() const {
    return s_ != kNoSocket;
  }
  NativeSocket native() const {
    return s_;
  }

  // The local port; 0 when the socket has none.
  int port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!valid() || ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

  LoopbackSocket accept() const {
    return LoopbackSocket(::accept(s_, nullptr, nullptr));
  }

  // Bytes read into `buf`; 0 or less when the peer closed or the read failed.
  long read(char* buf, std::size_t size) const {
#ifdef _WIN32
    return ::recv(s_, buf, static_cast<int>(size), 0);
#else
    return ::read(s_, buf, size);
#endif
  }

  bool write(std::string_view data) const {
#ifdef _WIN32
    return ::send(s_, data.data(), static_cast<int>(data.size()), 0) == static_cast<int>(data.size());
#else
    return ::write(s_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
#endif
  }

  void close() {
    if (!valid()) return;
#ifdef _WIN32
    ::closesocket(std::exchange(s_, kNoSocket));
#else
    ::close(std::exchange(s_, kNoSocket));
#endif
  }

 private:
  static NativeSocket open() {
#ifdef _WIN32
    // Winsock counts its users; one more start for the life of the test program is harmless.
    static const bool started = [] {
      WSADATA data;
      return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return kNoSocket;
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  NativeSocket s_ = kNoSocket;
};

// Which of `sockets` have something to read (or were closed by their peer), waiting up to `ms`
// milliseconds for the first.
inline std::vector<bool> readable(const std::vector<const LoopbackSocket*>& sockets, int ms) {
  std::vector<pollfd> fds;
  for (const LoopbackSocket* s : sockets) fds.push_back({s->native(), POLLIN, 0});
#ifdef _WIN32
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
#else
  const int n = ::poll(fds.data(), fds.size(), ms);
#endif
  std::vector<bool> out(fds.size(), false);
  for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) out[i] = fds[i].revents != 0;
  return out;
}

}  // namespace kelto::platform::test
