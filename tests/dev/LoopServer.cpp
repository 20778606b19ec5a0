/*
 * A loopback TCP test server whose constructor binds an ephemeral port and starts Run on its own
 * thread. The destructor signals an eventfd so Run exits, then joins. Each Run pass rebuilds the
 * poll set from the stop fd, the listening socket and every open client, then accepts, greets,
 * echoes or drops clients.
 */
#include "LoopServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

TLoopServer::TLoopServer(int greetLines, bool echo) : FGreetLines(greetLines), FEcho(echo) {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back below into FPort.
  a.sin_port = 0;
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(FListen, 64) != 0)
    throw std::runtime_error("loop server: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
  FStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FThread = std::thread([this] { Run(); });
}

TLoopServer::~TLoopServer() {
  const uint64_t one = 1;
  (void)!::write(FStop, &one, sizeof one);
  FThread.join();
  ::close(FStop);
  ::close(FListen);
}

void TLoopServer::Run() {
  std::vector<int> clients;
  std::string greeting;
  for (int i = 0; i < FGreetLines; ++i) greeting += "+OK line " + std::to_string(i) + "\r\n";
  for (;;) {
    // Slot 0 is stop and slot 1 is listen, so client slots start at index 2.
    std::vector<pollfd> fds{{FStop, POLLIN, 0}, {FListen, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ++FAccepted;
        ++FOpen;
        clients.push_back(c);
        // Blocking send is fine: the burst is small against the socket buffer.
        if (!greeting.empty()) (void)!::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Zero or a negative count means the peer closed or the read failed, so the client is
      // dropped.
      if (n <= 0) {
        ::close(fds[i].fd);
        --FOpen;
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
      } else if (FEcho) {
        (void)!::send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  // Clients still open at exit are closed without decrementing FOpen.
  for (int c : clients) ::close(c);
}
