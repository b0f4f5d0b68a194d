/*
 * Serves a browser test page over HTTP on loopback and runs headless Chromium against it. The
 * constructor binds a kernel-chosen port and starts an acceptor thread. That thread polls the
 * listener and gives each accepted socket its own thread, which reads one request, answers it and
 * closes the socket. Messages the page POSTs land in from_page. Messages the test passes to
 * to_page wait in a deque until a GET /poll drains them all as one JSON array. Chromium runs in
 * its own process group with a throwaway profile directory that also holds its log.
 */
#include "webrtc/support/page_server.hpp"

#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quillbay::testing {
namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a write to a closed
// socket return an error instead of raising SIGPIPE in the test process.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void respond(int fd, const std::string& status, const std::string& type, const std::string& body) {
  write_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

PageServer::PageServer(std::string page) : page_(std::move(page)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the page server could not listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  // Setting stopping_ ends the acceptor loop within one 100 ms poll, and notify_all releases any
  // /poll handler waiting in take_for_page. Joining the acceptor first means no connection thread
  // is added while the vector is joined.
  stopping_ = true;
  queue_changed_.notify_all();
  acceptor_.join();
  close(listener_);
  std::lock_guard lock(connections_mutex_);
  for (auto& connection : connections_) {
    connection.join();
  }
}

void PageServer::to_page(std::string json) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(json));
  }
  queue_changed_.notify_all();
}

std::string PageServer::take_for_page() {
  std::unique_lock lock(queue_mutex_);
  queue_changed_.wait_for(lock, std::chrono::seconds(3), [&] { return !queue_.empty() || stopping_.load(); });
  std::string body = "[";
  while (!queue_.empty()) {
    // body.size() > 1 means an entry already follows the "[", so a comma is needed: queued {"a":1}
    // and {"b":2} give [{"a":1},{"b":2}]. A wait that ends with nothing queued gives "[]".
    body += (body.size() > 1 ? "," : "") + queue_.front();
    queue_.pop_front();
  }
  return body + "]";
}

void PageServer::serve() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    // A 100 ms poll instead of a blocking accept lets the loop check stopping_ again soon after
    // the destructor sets it.
    if (poll(&ready, 1, 100) <= 0) {
      continue;
    }
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::lock_guard lock(connections_mutex_);
    // One thread per connection keeps a /poll held open for up to 3 s from blocking other
    // requests. These threads are joined only in the destructor.
    connections_.emplace_back([this, fd] {
      handle(fd);
      close(fd);
    });
  }
}

void PageServer::handle(int fd) {
  std::string request;
  char chunk[8192];
  std::size_t header_end = std::string::npos;
  // Reads until the blank line that ends the headers. If the peer closes first, the request is
  // dropped without an answer.
  while ((header_end = request.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return;
    }
    request.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t content_length = 0;
  {
    std::istringstream headers(request.substr(0, header_end));
    std::string line;
    while (std::getline(headers, line)) {
      std::string lower;
      for (char c : line) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
      if (lower.starts_with("content-length:")) {
        // 15 is the length of "content-length:". The value is taken from the line before lowering,
        // and stoul skips the space after the colon.
        content_length = std::stoul(line.substr(15));
      }
    }
  }
  std::string body = request.substr(header_end + 4);
  while (body.size() < content_length) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return;
    }
    body.append(chunk, static_cast<std::size_t>(n));
  }
  // Routes on the request line. The space after each path keeps, for example, "/signalx" from
  // matching "/signal", and "GET /?" serves the page when a query string is present.
  const std::string start = request.substr(0, request.find("\r\n"));
  if (start.starts_with("POST /signal ")) {
    from_page.add(body);
    respond(fd, "200 OK", "text/plain", "");
  } else if (start.starts_with("GET /poll ")) {
    respond(fd, "200 OK", "application/json", take_for_page());
  } else if (start.starts_with("GET / ") || start.starts_with("GET /?")) {
    respond(fd, "200 OK", "text/html; charset=utf-8", page_);
  } else {
    respond(fd, "404 Not Found", "text/plain", "");
  }
}

bool Chromium::available() { return std::filesystem::exists("/usr/bin/chromium"); }

Chromium::Chromium(const std::string& url) {
  char pattern[] = "/tmp/qb-chromium-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  profile_ = pattern;
  // Real local addresses instead of mDNS names, together with loopback candidates, let the browser
  // reach a peer on 127.0.0.1. The fake media flags avoid permission prompts and real devices.
  std::vector<std::string> args = {"/usr/bin/chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--allow-loopback-in-peer-connection",
                                   "--use-fake-ui-for-media-stream",
                                   "--use-fake-device-for-media-stream",
                                   "--user-data-dir=" + profile_,
                                   url};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Process group 0 makes the child lead a new group whose id equals its pid, so the destructor
  // can signal every browser process at once with kill(-pid).
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = profile_ + "/chromium.log";
  // Descriptor 1 is opened on the log file and 2 is duplicated onto it, so output() reads both
  // streams.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start chromium");
  }
}

std::string Chromium::output() const { return read_text_file(profile_ + "/chromium.log"); }

// Gives the group up to 30 × 100 ms = 3 s to exit after SIGTERM, then sends SIGKILL to any process
// left. The pid is reaped either way, and the profile directory is removed last.
Chromium::~Chromium() {
  if (pid_ > 0) {
    const pid_t group = pid_;
    ::kill(-group, SIGTERM);
    bool exited = false;
    for (int i = 0; i < 30 && !exited; ++i) {
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ::kill(-group, SIGKILL);  // whatever of the group is left
    if (!exited) {
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

}  // namespace quillbay::testing
