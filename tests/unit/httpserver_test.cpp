// The loopback HTTP server that serves the program's pages and the tests' fake services: what it
// makes of a request, what it refuses, and stopping while a client misbehaves.
#include "net/httpserver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http_server.h"
#include "raw_http.h"

namespace trovane::httpd {
namespace {

using namespace std::chrono_literals;
using testing::sendRaw;

// Answers with what the server made of the request.
std::unique_ptr<Server> echoServer() {
  auto started = Server::Start([](const Request& req, Exchange& ex) {
    ex.respond(200, fmt::format("{}|{}|{}|{}|{}", req.method, req.path, req.query,
                                req.header("x-name"), req.body));
  });
  EXPECT_TRUE(started) << started.error().text();
  return started ? std::move(*started) : nullptr;
}

TEST(HttpServer, ReadsRequestsAndRefusesWhatItCannotServe) {
  auto server = echoServer();
  ASSERT_TRUE(server);
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"query, field and body",
       "POST /a/b?x=1&y=2 HTTP/1.1\r\nHost: h\r\nX-NAME:  Иван \r\nContent-Length: 5\r\n\r\nhello",
       200, "POST|/a/b|x=1&y=2|Иван|hello"},
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200, "GET|/|||"},
      {"not HTTP/1", "GET /\r\nHost: h\r\n\r\n", 400, "Bad Request"},
      {"field without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400, "Bad Request"},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", 400,
       "Bad Request"},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501,
       "Not Implemented"},
      {"body over 1 MiB", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413,
       "Payload Too Large"},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a'), 431,
       "Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    testing::RawResponse r = sendRaw(server->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
}

// What the reader makes of `bytes` given in pieces of `piece` bytes: "status" or
// "method|target|body".
std::string readInPieces(std::string_view bytes, size_t piece) {
  RequestReader reader;
  for (size_t at = 0; at < bytes.size() && reader.state() == RequestReader::State::More;
       at += piece)
    reader.add(bytes.substr(at, piece));
  switch (reader.state()) {
    case RequestReader::State::Complete:
      return reader.request().method + "|" + reader.request().target + "|" + reader.request().body;
    case RequestReader::State::Refused:
      return std::to_string(reader.status());
    default:
      return "more";
  }
}

TEST(HttpServer, ReaderGivesOneOutcomeHoweverTheBytesAreCut) {
  std::string longHead = "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes, outcome;
  } cases[] = {
      {"body, then bytes nobody reads", "POST /a?b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef",
       "POST|/a?b|abc"},
      {"body still coming", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", "more"},
      {"head still coming", "GET / HTTP/1.1\r\nHost: h\r\n\r", "more"},
      {"a long head whole, as in pieces", longHead, "431"},
      {"two lengths that differ",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"two lengths that agree",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", "POST|/|ab"},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", "400"},
  };
  for (const auto& c : cases)
    for (size_t piece : {c.bytes.size(), size_t{1}, size_t{7}})
      EXPECT_EQ(readInPieces(c.bytes, piece), c.outcome) << c.what << ", pieces of " << piece;
}

TEST(HttpServer, FindsACookieAmongOthers) {
  struct Case {
    Headers headers;
    std::optional<std::string> value;
  } cases[] = {
      {{{"cookie", "trovane-5=abc"}}, "abc"},
      {{{"cookie", "a=1; trovane-5=abc; b=2"}}, "abc"},
      {{{"cookie", " a=1 ;trovane-5 = abc "}}, "abc"},
      {{{"cookie", "a=1"}, {"cookie", "trovane-5=x"}}, "x"},
      {{{"cookie", "trovane-50=abc; trovane-=x; xtrovane-5=y"}}, std::nullopt},
      {{{"cookie", "trovane-5"}, {"x-cookie", "trovane-5=z"}}, std::nullopt},
      {{{"cookie", ";;=;trovane-5="}}, ""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Request{.headers = c.headers}.cookie("trovane-5"), c.value)
        << (c.headers.empty() ? "" : c.headers[0].second);
}

TEST(HttpServer, LetsAClientThatAsksFirstSendItsBody) {
  auto server = echoServer();
  ASSERT_TRUE(server);
  auto s = net::ConnectLoopback(server->port());
  ASSERT_TRUE(s);
  ASSERT_TRUE(net::SendAll(*s,
                           "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                           "Content-Length: 4\r\n\r\n"));
  // The go-ahead comes while the body is held back.
  const std::string_view goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got;
  char buf[64];
  while (got.size() < goAhead.size()) {
    auto n = net::Receive(*s, buf, goAhead.size() - got.size(), 5s);
    ASSERT_TRUE(n && *n > 0) << "got so far: " << got;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, goAhead);
  ASSERT_TRUE(net::SendAll(*s, "data"));
  testing::RawResponse r = testing::parseRaw(testing::readToEnd(*s));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST|/up|||data");
}

// A caller who may not ask is answered from the head alone: neither made to wait for nor stored
// with a body, however long it says it is. One who may ask still has the body limit.
TEST(HttpServer, RefusesFromTheHeadBeforeTheBody) {
  std::atomic<int> served = 0;
  auto started = Server::Start(
      [&](const Request& req, Exchange& ex) {
        ++served;
        ex.respond(200, req.body);
      },
      {.admit = [](const Request& head) { return head.header("x-pass") == "yes" ? 0 : 403; }});
  ASSERT_TRUE(started);
  int port = (*started)->port();
  // Only the head is sent: a server that waited for the body would answer 408 after its
  // request time, or never.
  testing::RawResponse refused =
      sendRaw(port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 104857600\r\n\r\n");
  EXPECT_EQ(refused.status, 403);
  testing::RawResponse large = sendRaw(port, fmt::format("POST / HTTP/1.1\r\nX-Pass: yes\r\n"
                                                         "Content-Length: {}\r\n\r\n",
                                                         2 * 1024 * 1024));
  EXPECT_EQ(large.status, 413);
  testing::RawResponse asked =
      sendRaw(port, "POST / HTTP/1.1\r\nX-Pass: yes\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, "ok");
  EXPECT_EQ(served, 1);

  // Nor does a refused client that asks to send its body get the go-ahead.
  auto s = net::ConnectLoopback(port);
  ASSERT_TRUE(s);
  ASSERT_TRUE(net::SendAll(*s,
                           "POST / HTTP/1.1\r\nExpect: 100-continue\r\n"
                           "Content-Length: 4\r\n\r\n"));
  EXPECT_EQ(testing::parseRaw(testing::readToEnd(*s)).status, 403);
}

// After its answer the server reads what the client still sends, so that the close cannot cut
// the answer short; a client that keeps sending a byte now and then is cut off all the same.
TEST(HttpServer, EndsAConnectionWhoseClientTricklesAfterTheAnswer) {
  auto server = echoServer();
  ASSERT_TRUE(server);
  auto s = net::ConnectLoopback(server->port());
  ASSERT_TRUE(s);
  // More body than announced: the rest is what a closing connection reads.
  ASSERT_TRUE(net::SendAll(*s, "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nab"));
  testing::RawResponse r = testing::parseRaw(testing::readToEnd(*s));
  EXPECT_EQ(r.status, 200);
  // Bytes more often than the server's wait for each; the connection ends when a send fails.
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !ended && std::chrono::steady_clock::now() < until;) {
    ended = !net::SendAll(*s, "x");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(ended) << "the server still held the connection after 30 s";
}

// A client that stops reading a long answer leaves the handler blocked in sending to it; stopping
// the server wakes the handler, whether the client has closed its end or keeps it open (as an
// HTTP client may that walked away from an answer).
TEST(HttpServer, StopWakesAHandlerSendingToAClientThatStoppedReading) {
  for (bool disconnects : {true, false}) {
    SCOPED_TRACE(disconnects ? "the client disconnects" : "the client stays connected");
    const std::string piece(64 * 1024, 'x');
    std::atomic<int> pieces = 0;
    std::atomic<bool> handlerEnded = false;
    testing::HttpServer server;
    server.on("GET", "/long", [&](const auto&, auto& ex) {
      // 1 GiB: far more than the socket buffers hold.
      ex.writeHead(200, {{"Content-Length", std::to_string(piece.size() * 16384)}});
      while (ex.write(piece)) ++pieces;
      handlerEnded = true;
    });
    auto client = net::ConnectLoopback(server.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(net::SendAll(*client, "GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    char first[16];
    ASSERT_TRUE(net::Receive(*client, first, sizeof first, 5s));
    if (disconnects) client->close();
    // Until the buffers are full and the sender blocks (or it has seen the client go).
    for (int last = -1; pieces != last;) {
      last = pieces;
      std::this_thread::sleep_for(100ms);
    }

    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready)
        << "stop() waits for a sender that nobody reads";
    client->close();  // frees a sender that stop could not wake, so that the test ends
    stopped.wait();
    EXPECT_TRUE(handlerEnded);
  }
}

}  // namespace
}  // namespace trovane::httpd
