#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/platform.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Counts the threads that the thread with `counting` set starts. This program's pthread_create
// comes before the C library's for every library in the process, libcurl's resolver included.
namespace {
thread_local bool counting = false;
std::atomic<int> threads_started{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (counting) ++threads_started;
  return real(thread, attributes, start, argument);
}
#endif

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

HttpRequest request_for(std::string url, std::chrono::milliseconds connect_timeout = 5s,
                        std::chrono::milliseconds total_timeout = 30s) {
  HttpRequest request;
  request.url = std::move(url);
  request.connect_timeout = connect_timeout;
  request.total_timeout = total_timeout;
  return request;
}

// Bad URLs and a refused connection fail at once, not after a time-out.
TEST(HttpGet, FailsFastWithoutAServer) {
  const char* urls[] = {
      "",
      "not a url",
      "ftp://127.0.0.1/file",
      "http://",
      // Port 1 (tcpmux) is served nowhere these tests run: the connection is refused.
      "http://127.0.0.1:1/file",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto start = Clock::now();
    auto result = http_get(request_for(url, 2s, 4s));
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

#ifndef _WIN32  // the server below is POSIX; the Windows build runs only the test above

// An HTTP server on 127.0.0.1, on its own thread, joined on destruction. Each connection
// carries one request, answered with what `answer` returns for its head (request line and
// headers); an empty answer leaves the connection open and silent until the server stops.
class LoopbackServer {
 public:
  using Answer = std::function<std::string(const std::string& head)>;

  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe(wake_) != 0) {
      int code = errno;
      close_all();
      throw std::system_error(code, std::system_category(), "loopback server");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    ::close(wake_[1]);  // wakes every wait of the server thread
    wake_[1] = -1;
    thread_.join();
    close_all();
  }

  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  // The heads of the requests received so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits until `fd` is readable; false once the server is stopping.
  bool wait_readable(int fd) const {
    pollfd fds[] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  void serve() {
    std::vector<int> silent;
    while (wait_readable(listener_)) {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(connection)) {
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      std::string reply = answer_(head);
      if (reply.empty()) {
        silent.push_back(connection);
        continue;
      }
      for (std::size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(connection);
    }
    for (int connection : silent) ::close(connection);
  }

  void close_all() {
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Answer answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string reply(std::string_view status, std::string_view body = "", std::string_view headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// "GET /path HTTP/1.1..." -> "/path"
std::string path_of(const std::string& head) {
  auto start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

// A host name that has to be resolved and leads to 127.0.0.1: this machine's own where the
// hosts file says so, else "localhost" (which libcurl answers itself, never starting its
// resolver, so it cannot show a resolver thread).
std::string loopback_name() {
  char name[256] = {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::gethostname(name, sizeof name - 1) != 0 || ::getaddrinfo(name, nullptr, &hints, &found) != 0)
    return "localhost";
  bool loopback = true;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    loopback = loopback && reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr ==
                               htonl(INADDR_LOOPBACK);
  }
  ::freeaddrinfo(found);
  return loopback ? name : "localhost";
}

std::vector<std::string> paths(const LoopbackServer& server) {
  std::vector<std::string> out;
  for (const auto& head : server.requests()) out.push_back(path_of(head));
  return out;
}

TEST(HttpGet, ReturnsTheBodyAndSendsTheRequestHeaders) {
  LoopbackServer server([](const std::string&) { return reply("200 OK", R"({"ok":true})"); });
  HttpRequest request = request_for(server.url("/data/file.json?v=2"));
  request.headers = {{"X-Kivo-Test", "yes"}};
  auto result = http_get(request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"ok":true})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0], HasSubstr("GET /data/file.json?v=2 HTTP/1.1\r\n"));
  EXPECT_THAT(server.requests()[0], HasSubstr("\r\nX-Kivo-Test: yes\r\n"));
}

TEST(HttpGet, TakesOnly2xxAsSuccess) {
  struct Case {
    const char* status;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {"200 OK", nullptr},
      {"204 No Content", nullptr},
      {"404 Not Found", "HTTP status 404"},
      {"500 Internal Server Error", "HTTP status 500"},
      // A redirect without a target is an answer like any other.
      {"302 Found", "HTTP status 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server([&](const std::string&) { return reply(c.status); });
    auto result = http_get(request_for(server.url("/")));
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->status, std::stoi(c.status));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// Start-up calls this under the dynamic loader's lock, where a helper thread (such as libcurl's
// resolver) could wait for that lock until its time-out: names are resolved, and redirects
// followed, on the calling thread.
TEST(HttpGet, FollowsRedirectsOnTheCallingThread) {
  std::string final_url;
  LoopbackServer server([&](const std::string& head) {
    std::string path = path_of(head);
    if (path == "/start") return reply("302 Found", "", "Location: next?step=2\r\n");
    // Another host name for the same server, to be resolved on the way.
    if (path == "/next?step=2") return reply("301 Moved Permanently", "", "Location: " + final_url + "\r\n");
    return reply("200 OK", "arrived at " + path);
  });
  const std::string host = loopback_name();
  final_url = server.url("/final", host);

  counting = true;
  std::thread([] {}).join();
  ASSERT_EQ(threads_started.exchange(0), 1) << "the count must see threads started here";
  auto result = http_get(request_for(server.url("/start")));
  counting = false;

  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->body, "arrived at /final");
  EXPECT_THAT(paths(server), ::testing::ElementsAre("/start", "/next?step=2", "/final"));
  EXPECT_THAT(server.requests().back(), HasSubstr("\r\nHost: " + host + ":"));
  EXPECT_EQ(threads_started, 0);
}

TEST(HttpGet, GivesUpAfterFiveRedirects) {
  LoopbackServer server([](const std::string&) { return reply("302 Found", "", "Location: /loop\r\n"); });
  auto result = http_get(request_for(server.url("/loop")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "too many redirects");
  EXPECT_EQ(server.requests().size(), 6u);  // the request and five redirects
}

TEST(HttpGet, TotalTimeoutBoundsTheWholeExchange) {
  struct Case {
    const char* path;
    std::chrono::milliseconds total;
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      {"/silent", 1s, 5s},
      // The redirect takes most of the budget; the next hop gets only the rest, not a new one.
      {"/slow-redirect", 2s, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LoopbackServer server([](const std::string& head) {
      if (path_of(head) != "/slow-redirect") return std::string();  // never answers
      std::this_thread::sleep_for(1500ms);  // a slow server, not a wait for the test's sake
      return reply("302 Found", "", "Location: /silent\r\n");
    });
    auto start = Clock::now();
    auto result = http_get(request_for(server.url(c.path), 1s, c.total));
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr("timed out"));
    EXPECT_GE(elapsed, c.total - 100ms);
    EXPECT_LT(elapsed, c.at_most);
    EXPECT_THAT(paths(server), ::testing::Contains("/silent"));
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace kivo::platform
