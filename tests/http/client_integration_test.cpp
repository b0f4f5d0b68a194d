#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "http/client.hpp"
#include "http/support/run.hpp"
#include "http/tls.hpp"
#include "support/socket_options.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate.hpp"
#include "support/tls_server.hpp"

namespace quillbay::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::shared_ptr<HttpsClient> dev_ca_client() {
  return create_https_client(read_text_file(cert_path("dev-ca.pem"))).value();
}

std::shared_ptr<HttpsClient> client_with(HttpsLimits limits) {
  return std::make_shared<HttpsClient>(create_tls_client_context(read_text_file(cert_path("dev-ca.pem"))).value(),
                                       limits);
}

std::string local_url(unsigned short port) { return "https://localhost:" + std::to_string(port) + "/"; }

Result<HttpResponse> send(const HttpsClient& client, HttpRequest request) {
  return run_coroutine(client.send(std::move(request)));
}

const std::string ok_response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Extra: 1\r\n\r\nhello";

TEST(HttpsClient, SendsRequestAndReadsWholeAnswer) {
  TlsServer server("localhost", ok_response);
  const auto client = dev_ca_client();
  HttpRequest request{"PATCH", "https://localhost:" + std::to_string(server.port()) + "/api/v1/devices/a%2Fb", {}, {}};
  request.json(R"({"name":"x"})").header("X-B", "2").header("X-A", "1");
  auto response = send(*client, request);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body.value(), "hello");

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string raw = server.requests()[0];
  EXPECT_TRUE(raw.starts_with("PATCH /api/v1/devices/a%2Fb HTTP/1.1\r\n")) << raw;
  EXPECT_NE(raw.find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << raw;
  // Extra headers keep their order; the body goes out with its length.
  const auto content_type = raw.find("content-type: application/json\r\n");
  const auto b = raw.find("X-B: 2\r\n");
  const auto a = raw.find("X-A: 1\r\n");
  EXPECT_TRUE(content_type < b && b < a) << raw;
  EXPECT_NE(raw.find("Content-Length: 12\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"name\":\"x\"}")) << raw;
}

TEST(HttpsClient, ConnectsToAnAddressLiteral) {
  TlsServer server("localhost", ok_response);
  auto response = send(*dev_ca_client(), {"GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/", {}, {}});
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  // A GET without a body has no length header.
  EXPECT_EQ(server.requests().at(0).find("Content-Length"), std::string::npos);
}

TEST(HttpsClient, SendsItsWritesWithoutWaitingForAcknowledgements) {
  // Looked at from the server's side while the client waits for the answer.
  std::vector<bool> no_delay;
  TlsServer server("localhost", [&no_delay](TlsServerStream& stream) -> asio::awaitable<void> {
    no_delay = no_delay_of_connections_to(stream.lowest_layer().local_endpoint().port());
    co_await asio::async_write(stream, asio::buffer(ok_response), asio::as_tuple(asio::use_awaitable));
  });
  auto response = send(*dev_ca_client(), {"GET", local_url(server.port()), {}, {}});
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(no_delay, std::vector<bool>{true});
}

TEST(HttpsClient, RefusesUntrustedOrMisnamedCertificates) {
  struct Case {
    const char* certificate;
    const char* host;
    const char* reason;
  };
  const Case cases[] = {
      {"other-localhost", "localhost", "certificate refused: unable to get local issuer certificate"},
      {"wronghost", "localhost", "certificate refused: hostname mismatch"},
      {"wronghost", "127.0.0.1", "certificate refused: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate);
    TlsServer server(c.certificate, ok_response);
    auto response = send(*dev_ca_client(),
                         {"GET", "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/", {}, {}});
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().find(c.reason), std::string::npos) << response.error();
    EXPECT_TRUE(server.requests().empty());
  }
}

// Only the subjectAltName names the server: OpenSSL's fallback to the
// subject's common name is off, as in browsers.
TEST(HttpsClient, ChecksTheHostAgainstTheSubjectAltNameOnly) {
  struct Case {
    const char* what;
    const char* common_name;
    std::vector<std::string> alt_names;
    const char* host;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {"host name in the common name only", "localhost", {}, "localhost", "certificate refused: hostname mismatch"},
      {"address in the common name only", "127.0.0.1", {}, "127.0.0.1", "certificate refused: IP address mismatch"},
      {"host name in the alt names", "elsewhere.invalid", {"DNS:localhost"}, "localhost", nullptr},
      {"address in the alt names", "elsewhere.invalid", {"IP:127.0.0.1"}, "127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server(issue_test_certificate(c.common_name, c.alt_names), ok_response);
    auto response = send(*dev_ca_client(),
                         {"GET", "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/", {}, {}});
    if (c.refusal == nullptr) {
      ASSERT_TRUE(response.has_value()) << response.error();
      EXPECT_EQ(response->body.value(), "hello");
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_NE(response.error().find(c.refusal), std::string::npos) << response.error();
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(HttpsClient, TrustsNoDefaultLocationsEvenWhenTheEnvironmentNamesThem) {
  // OpenSSL's default paths honour these variables; the client must not look.
  ::setenv("SSL_CERT_FILE", cert_path("other-ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (std::string(QUILLBAY_BINARY_DIR) + "/certs").c_str(), 1);
  TlsServer server("other-localhost", ok_response);
  auto response = send(*create_https_client("").value(),
                       {"GET", "https://localhost:" + std::to_string(server.port()) + "/", {}, {}});
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().find("unable to get local issuer certificate"), std::string::npos) << response.error();
}

TEST(HttpsClient, ExtraRootsMustBeCertificates) {
  EXPECT_FALSE(create_https_client("not a certificate").has_value());
  EXPECT_FALSE(create_https_client("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").has_value());
  EXPECT_TRUE(create_https_client("").has_value());
}

TEST(HttpsClient, AnswersAreReturnedAsTheyCome) {
  struct Case {
    std::string raw;
    unsigned status;
    std::optional<std::string> body;  // nullopt: the body read fails
  };
  const Case cases[] = {
      // A redirect is an answer like any other: it is not followed.
      {"HTTP/1.1 302 Found\r\nLocation: https://localhost:1/elsewhere\r\nContent-Length: 0\r\n\r\n", 302, ""},
      {"HTTP/1.1 599 Whatever\r\nContent-Length: 3\r\n\r\nabc", 599, "abc"},
      {"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 500,
       "abcde"},
      // The status line and headers arrived; the body was cut short.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    TlsServer server("localhost", c.raw);
    auto response = send(*dev_ca_client(), {"GET", "https://localhost:" + std::to_string(server.port()) + "/", {}, {}});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, c.status);
    if (c.body) {
      EXPECT_EQ(response->body.value(), *c.body);
    } else {
      EXPECT_FALSE(response->body.has_value());
    }
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(HttpsClient, FailsWithoutAnAnswer) {
  TlsServer garbage("localhost", "garbage\r\n\r\n");
  const auto client = dev_ca_client();
  const std::string base = "https://localhost:" + std::to_string(garbage.port());
  EXPECT_FALSE(send(*client, {"GET", base + "/", {}, {}}).has_value());

  // A header value that would split the request is refused before sending.
  HttpRequest injected{"GET", base + "/", {}, {}};
  injected.header("X-Quillbay-Device-Id", "a\r\nX-Evil: 1");
  auto refused = send(*client, injected);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid value for header `X-Quillbay-Device-Id`");
  EXPECT_EQ(garbage.requests().size(), 1u);

  for (const char* url : {"not a url", "http://localhost/", "https://localhost:1/"}) {
    EXPECT_FALSE(send(*client, {"GET", url, {}, {}}).has_value()) << url;
  }
}

// Writes `raw`, then holds the connection open without a further byte.
TlsAnswer stall_after(std::string raw) {
  return [raw = std::move(raw)](TlsServerStream& stream) -> asio::awaitable<void> {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_write(stream, asio::buffer(raw), token);
    asio::steady_timer forever(stream.get_executor(), std::chrono::hours(24));
    co_await forever.async_wait(token);
  };
}

std::string answer_with_length(std::size_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
}

TEST(HttpsClient, RefusesAnAnswerOverOneMebibyte) {
  constexpr std::size_t mib = 1024 * 1024;
  const std::string chunk = std::string("80000\r\n") + std::string(0x80000, 'x') + "\r\n";
  struct Case {
    const char* what;
    std::string raw;
    bool taken;
  };
  const Case cases[] = {
      {"exactly the limit", answer_with_length(mib), true},
      {"one byte over, by its length", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\nxyz", false},
      {"one byte over, to the end of the stream",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(mib + 1, 'x'), false},
      {"chunks past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + "1\r\nx\r\n0\r\n\r\n", false},
      {"an error status over the limit", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2097152\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server("localhost", c.raw);
    auto response = send(*dev_ca_client(), {"GET", local_url(server.port()), {}, {}});
    if (c.taken) {
      ASSERT_TRUE(response.has_value()) << response.error();
      EXPECT_EQ(response->body.value().size(), mib);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error(),
                "the response from localhost:" + std::to_string(server.port()) + " is larger than 1 MiB");
    }
  }
}

TEST(HttpsClient, StopsReadingAnAnswerThatNeverEnds) {
  TlsServer endless("localhost", [](TlsServerStream& stream) -> asio::awaitable<void> {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "10000\r\n" + std::string(0x10000, '0') + "\r\n";
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(head), token);
    while (!error) {
      std::tie(error, written) = co_await asio::async_write(stream, asio::buffer(chunk), token);
    }
  });
  auto response = send(*dev_ca_client(), {"GET", local_url(endless.port()), {}, {}});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(),
            "the response from localhost:" + std::to_string(endless.port()) + " is larger than 1 MiB");
}

TEST(HttpsClient, FailsARequestWhoseAnswerStalls) {
  const auto client = client_with({.stall_limit = 300ms});
  struct Case {
    const char* what;
    TlsAnswer answer;
  };
  const Case cases[] = {
      {"nothing after the request", raw_answer("")},
      {"the status line, then nothing", stall_after("HTTP/1.1 200 OK\r\n")},
      {"part of the body, then nothing", stall_after("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server("localhost", c.answer);
    auto response = send(*client, {"GET", local_url(server.port()), {}, {}});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(),
              "the response from localhost:" + std::to_string(server.port()) + " stalled for 0.3 seconds");
    EXPECT_EQ(server.requests().size(), 1u);
  }

  // A server that takes the connection and never begins TLS: the listener's
  // queue completes the TCP handshake without an accept.
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = mute.local_endpoint().port();
  auto response = send(*client, {"GET", local_url(port), {}, {}});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), "the TLS handshake with localhost:" + std::to_string(port) + " stalled for 0.3 seconds");
}

// Writes `head`, then one byte every 100 ms until the client leaves.
TlsAnswer trickle_after(std::string head) {
  return [head = std::move(head)](TlsServerStream& stream) -> asio::awaitable<void> {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(head), token);
    asio::steady_timer pause(stream.get_executor());
    while (!error) {
      pause.expires_after(100ms);
      co_await pause.async_wait(token);
      std::tie(error, written) = co_await asio::async_write(stream, asio::buffer("x", 1), token);
    }
  };
}

// A listener whose queue is full: the kernel drops the first packet of every
// further connection, so connecting to it never completes.
struct FullListener {
  FullListener() : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}, true), queued(io) {
    acceptor.listen(0);
    queued.connect(acceptor.local_endpoint());
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket queued;
};

// Whichever step a server keeps from ending, connecting included, the
// request ends by the first limit to run out and names it.
TEST(HttpsClient, EveryRequestEndsWithinItsLimits) {
  enum class Server { full_queue, no_tls, trickled_body };
  struct Case {
    const char* what;
    Server server;
    HttpsLimits limits;
    std::string failure;  // {} for the server's host and port
  };
  const Case cases[] = {
      {"connecting, the step's limit first",
       Server::full_queue,
       {.stall_limit = 300ms, .request_limit = 30s},
       "connecting to {} stalled for 0.3 seconds"},
      {"connecting, the request's limit first",
       Server::full_queue,
       {.stall_limit = 30s, .request_limit = 300ms},
       "{} did not answer within 0.3 seconds"},
      {"a server that never begins TLS",
       Server::no_tls,
       {.stall_limit = 30s, .request_limit = 300ms},
       "{} did not answer within 0.3 seconds"},
      {"a body trickled in",
       Server::trickled_body,
       {.stall_limit = 1s, .request_limit = 1500ms},
       "{} did not answer within 1.5 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FullListener> full;
    std::optional<asio::io_context> io;
    std::optional<asio::ip::tcp::acceptor> mute;
    std::optional<TlsServer> tls;
    unsigned short port = 0;
    switch (c.server) {
      case Server::full_queue:
        port = full.emplace().port();
        break;
      case Server::no_tls:
        mute.emplace(io.emplace(), asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
        port = mute->local_endpoint().port();
        break;
      case Server::trickled_body:
        port = tls.emplace("localhost", trickle_after("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")).port();
        break;
    }
    auto response = send(*client_with(c.limits), {"GET", local_url(port), {}, {}});
    ASSERT_FALSE(response.has_value());
    std::string expected = c.failure;
    expected.replace(expected.find("{}"), 2, "localhost:" + std::to_string(port));
    EXPECT_EQ(response.error(), expected);
  }
}

// The limit is on progress, not on the whole answer: one that trickles in
// over longer than the limit, a byte at a time, is read whole.
TEST(HttpsClient, AnAnswerThatKeepsComingIsNotStalled) {
  TlsServer trickle("localhost", [](TlsServerStream& stream) -> asio::awaitable<void> {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), token);
    asio::steady_timer pause(stream.get_executor());
    for (int i = 0; i < 8; ++i) {
      pause.expires_after(500ms);
      co_await pause.async_wait(token);
      co_await asio::async_write(stream, asio::buffer("x", 1), token);
    }
  });
  auto response = send(*client_with({.stall_limit = 3s}), {"GET", local_url(trickle.port()), {}, {}});
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->body.value(), "xxxxxxxx");
}

TEST(HttpsClient, WaitsForASilentServerUntilCancelled) {
  TlsServer silent("localhost", "");
  const auto client = dev_ca_client();
  boost::asio::io_context io;
  std::optional<Result<HttpResponse>> outcome;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(
      io, client->send({"GET", "https://localhost:" + std::to_string(silent.port()) + "/", {}, {}}),
      boost::asio::bind_cancellation_slot(cancel.slot(),
                                          [&](std::exception_ptr, Result<HttpResponse> r) { outcome = std::move(r); }));
  io.run_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(silent.requests().size(), 1u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
}

}  // namespace
}  // namespace quillbay::testing
