#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/support/peers.hpp"

namespace quillbay::testing {

// A tiny HTTP server on 127.0.0.1 for a browser test page: "/" serves the
// page, POST "/signal" hands the page's messages to the test (`from_page`),
// and GET "/poll" hands the page what the test queued with to_page(), as a
// JSON array, waiting a few seconds for something to arrive.
class PageServer {
 public:
  explicit PageServer(std::string page);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  unsigned port() const { return port_; }
  void to_page(std::string json);

  Recorder<std::string> from_page;

 private:
  void serve();
  void handle(int fd);
  std::string take_for_page();

  std::string page_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex connections_mutex_;
  std::vector<std::thread> connections_;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::string> queue_;
};

// Headless Chromium showing one page, in a process group of its own that is
// ended by its id.
class Chromium {
 public:
  explicit Chromium(const std::string& url);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  static bool available();
  // What the browser has written on its standard output and error.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::string profile_;
};

}  // namespace quillbay::testing
