// Stop pressed -> the reply stream's connection closed, as the server sees it. A streaming chat
// reply is running (the real stream reader over the program's transfer); Stop takes the request
// out of the request slot (`Requests::cancel`, what the Stop command does) and a bare socket
// server notes when the client's end of the connection closes. Shown with the request's abort
// watched (what the chat and voice flows do) beside the slice-only wait of `still_wanted`, in
// the same run. Not a test: nothing is asserted.
//
//   stop_bench [rounds]

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/api.h"
#include "state/requests.h"

namespace {

using Steady = std::chrono::steady_clock;

// Accepts one connection at a time, answers a chat stream's head and one event, then waits for
// the client to close and notes when it did.
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosingServer() { ::close(fd_); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Serves one stream; returns when the client has closed it: the moment it saw the close.
  Steady::time_point serve_one() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buf[4096];
    // The head, then the JSON body of its announced length.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = request.find("Content-Length: "); at != std::string::npos)
      length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
    const std::size_t head = request.find("\r\n\r\n") + 4;
    while (request.size() < head + length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string event = "data: {\"type\":\"text\",\"delta\":\"word \"}\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        std::string(size) + event + "\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    pollfd p{c, POLLIN | POLLRDHUP, 0};
    for (;;) {
      (void)::poll(&p, 1, -1);
      const ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    const auto closed = Steady::now();
    ::close(c);
    return closed;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One round: a stream runs until its first event arrived, then Stop; milliseconds from Stop to
// the closed connection.
double one_round(ClosingServer& server, bool watch_abort) {
  kelo::requests::Requests requests;
  const std::string id = "11111111-2222-4333-8444-555555555555";
  requests.begin(id);

  std::mutex mutex;
  std::condition_variable arrived;
  bool first = false;
  std::optional<Steady::time_point> closed;
  std::thread serving([&] {
    auto at = server.serve_one();
    std::lock_guard lock(mutex);
    closed = at;
  });
  std::thread reading([&] {
    kelo::api::Client client(server.url(), "bench-token");
    client.abandon_unless([&] { return requests.current(id); });
    if (watch_abort) client.abandon_on(requests.abort_of(id));
    (void)client.chat_stream("bench", std::nullopt, {}, {}, id, [&](const kelo::Json&) {
      std::lock_guard lock(mutex);
      first = true;
      arrived.notify_all();
    });
  });
  {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return first; });
  }
  // Let the reader settle into its wait, as a person's Stop never comes with the event.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  const auto stop = Steady::now();
  (void)requests.cancel();
  serving.join();
  reading.join();
  return std::chrono::duration<double, std::milli>(*closed - stop).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  ClosingServer server;
  std::vector<double> sliced, aborted;
  // Interleaved, so that both see the same machine.
  for (int i = 0; i < rounds; ++i) {
    sliced.push_back(one_round(server, false));
    aborted.push_back(one_round(server, true));
  }
  std::printf("Stop -> the stream's connection closed, %d rounds each\n", rounds);
  std::printf("  %-36s median %7.2f ms   max %7.2f ms\n", "still_wanted only (40 ms slices)",
              percentile(sliced, 0.5), percentile(sliced, 1.0));
  std::printf("  %-36s median %7.2f ms   max %7.2f ms\n", "the request's abort (as Stop does)",
              percentile(aborted, 0.5), percentile(aborted, 1.0));
  std::printf("  ratio of medians: %.1fx; goal: <= 5 ms with the abort\n",
              percentile(sliced, 0.5) / std::max(percentile(aborted, 0.5), 1e-6));
  return 0;
}
