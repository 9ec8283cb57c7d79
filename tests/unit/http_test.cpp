// The platform's HTTP client against the loopback test server: the same cases run on libcurl
// (native build) and on WinHTTP (Windows build under Wine).
#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_server.h"

namespace trovane::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;

// A handler that holds its answer back for at most `d` (so that a broken client cannot hang the
// suite), then answers 200 "late".
HttpServer::Handler answerAfter(std::chrono::milliseconds d) {
  // The lambda copies `d`, because the server runs the handler after answerAfter has returned. The
  // 200 goes out only when pause() returns true; otherwise the handler ends without responding.
  return [d](const HttpServer::Request&, HttpServer::Exchange& ex) {
    if (ex.pause(d)) ex.respond(200, "late");
  };
}

// Lookup returns the first match when a name occurs twice, and setting a header collapses every
// spelling of that name into a single entry.
TEST(HttpHeaders, FindAndSetIgnoreCase) {
  Headers h{{"Content-Type", "text/plain"}, {"X-One", "1"}, {"x-one", "2"}};
  EXPECT_EQ(findHeader(h, "content-type"), "text/plain");
  EXPECT_EQ(findHeader(h, "X-ONE"), "1");
  EXPECT_EQ(findHeader(h, "Missing"), std::nullopt);
  // Three entries become two: "X-One" and "x-one" both give way to one entry, which stands last
  // and keeps the spelling passed here.
  setHeader(h, "X-ONE", "3");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(findHeader(h, "x-one"), "3");
  EXPECT_EQ(h.back().first, "X-ONE");
}

// Pins the limits that callers of the two option sets rely on. A zero `overall` cannot mean
// instant expiry, since tests below complete whole transfers with the download options.
TEST(HttpOptions, TheTwoClients) {
  ClientOptions download = DownloadClientOptions();
  EXPECT_EQ(download.overall, 0ms);
  EXPECT_EQ(download.tlsHandshake, 30s);
  EXPECT_EQ(download.responseHeader, 60s);
  EXPECT_TRUE(download.proxyFromEnvironment);
  ClientOptions gateway = GatewayClientOptions();
  EXPECT_EQ(gateway.overall, 90s);
  EXPECT_TRUE(gateway.proxyFromEnvironment);
}

TEST(HttpClient, GetWithHeaders) {
  HttpServer server;
  server.on("GET", "/hello", [](const HttpServer::Request& req, HttpServer::Exchange& ex) {
    // A header that failed to arrive would show up as "hi ? a=1" in the body comparison, so the
    // handler needs no check of its own. The query comes without its question mark.
    ex.respond(200, "hi " + req.header("x-name").value_or("?") + " " + req.query,
               {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}});
  });
  auto client = NewClient(GatewayClientOptions());
  // The non-ASCII value checks that header bytes survive the trip unchanged; WinHTTP takes headers
  // as wide strings, so that build has to convert them.
  Request req{.url = server.url("/hello?a=1"), .headers = {{"X-Name", "Иван"}}};
  auto resp = client->fetch(Context(), req, 1 << 20);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hi Иван a=1");
  EXPECT_EQ(findHeader(resp->headers, "x-reply"), "yes");
  EXPECT_EQ(resp->contentLength, static_cast<int64_t>(resp->body.size()));
  EXPECT_EQ(resp->finalURL, server.url("/hello?a=1"));
  EXPECT_FALSE(resp->bodyError.has_value());
  auto seen = server.requests();
  // Exactly one request must have reached the server, and the assertion also guards the indexing
  // of seen[0] below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("X-Name"), "Иван");
}

TEST(HttpClient, PostBodyAndStatus) {
  HttpServer server;
  server.on("POST", "/echo", [](const HttpServer::Request& req, HttpServer::Exchange& ex) {
    // Joining the content type and the body with a bar lets one comparison check that both
    // arrived.
    ex.respond(201, req.header("Content-Type").value_or("") + "|" + req.body);
  });
  auto client = NewClient(GatewayClientOptions());
  Request req{.method = "POST",
              .url = server.url("/echo"),
              .headers = {{"Content-Type", "application/json"}},
              .body = R"({"model":"x"})"};
  auto resp = client->fetch(Context(), req, 1 << 20);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(application/json|{"model":"x"})");
}

// A 404 is a successful fetch: the error side is for requests that got no response, so callers
// have to look at `status` themselves.
TEST(HttpClient, ErrorStatusIsAResponse) {
  HttpServer server;
  server.reply("GET", "/gone", 404, "nothing here");
  auto resp = NewClient({})->fetch(Context(), {.url = server.url("/gone")}, 100);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "nothing here");
}

// Two hops are followed, one with a relative Location and one with an absolute one. The body and
// URL must be those of the last hop, so the "moved" text of the first must not leak into the
// result.
TEST(HttpClient, FollowsRedirectsAndReportsFinalURL) {
  HttpServer server;
  server.reply("GET", "/start", 302, "moved", {{"Location", "/middle"}});
  server.reply("GET", "/middle", 301, "", {{"Location", server.url("/final")}});
  server.reply("GET", "/final", 200, "here");
  auto resp =
      NewClient(DownloadClientOptions())->fetch(Context(), {.url = server.url("/start")}, 1 << 20);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "here");
  EXPECT_EQ(resp->finalURL, server.url("/final"));
}

// With no redirects allowed, the 302 itself comes back as an ordinary response rather than an
// error, and its Location is left as the server sent it, not resolved to a full URL.
TEST(HttpClient, RedirectNotFollowedWithoutRedirects) {
  HttpServer server;
  server.reply("GET", "/start", 302, "moved", {{"Location", "/final"}});
  auto resp = NewClient({.maxRedirects = 0})->fetch(Context(), {.url = server.url("/start")}, 100);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(findHeader(resp->headers, "Location"), "/final");
}

// With send() the body goes to the sink alone, so `resp->body` stays empty, and onHeaders must run
// before the first chunk.
TEST(HttpClient, StreamsBodyInChunksAfterHeaders) {
  const std::string piece(64 * 1024, 'x');  // outlives the server, whose handler reads it
  HttpServer server;
  server.on("GET", "/big", [&](const HttpServer::Request&, HttpServer::Exchange& ex) {
    ex.writeHead(200, {{"Content-Length", std::to_string(piece.size() * 4)}});
    for (int i = 0; i < 4; ++i) {
      ex.write(piece);
      // The pauses spread the 262144 bytes over time, so the client meets a body that is still
      // arriving.
      ex.pause(20ms);
    }
  });
  auto client = NewClient(DownloadClientOptions());
  std::vector<std::string> events;
  size_t received = 0;
  Sink sink{.onHeaders = [&](const Response& r) -> Status {
              events.push_back("headers " + std::to_string(r.status) + " " +
                               std::to_string(r.contentLength));
              return {};
            },
            .onChunk = [&](std::string_view chunk) -> Status {
              // How the body is split into chunks is up to the transport, so a run of chunks is
              // recorded once. Two events in total then prove one header call followed only by
              // chunks. back() needs a non-empty vector, which holds because onHeaders has already
              // added an entry.
              if (events.back() != "chunk") events.push_back("chunk");
              received += chunk.size();
              return {};
            }};
  auto resp = client->send(Context(), {.url = server.url("/big")}, sink);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_FALSE(resp->bodyError.has_value());
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(received, piece.size() * 4);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "headers 200 " + std::to_string(piece.size() * 4));
}

// No body byte ever arrives to prompt the sink, yet onHeaders must still run, and exactly once.
// The sink here has no onChunk at all.
TEST(HttpClient, HeadersReachSinkWhenBodyIsEmpty) {
  HttpServer server;
  server.reply("GET", "/empty", 204, "");
  int headers = 0;
  Sink sink{.onHeaders = [&](const Response& r) -> Status {
    ++headers;
    EXPECT_EQ(r.status, 204);
    return {};
  }};
  auto resp = NewClient({})->send(Context(), {.url = server.url("/empty")}, sink);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(headers, 1);
}

// Reaching the limit cuts the body without an error: of 100000 bytes the first 1000 are kept and
// bodyError stays empty, so a caller cannot learn of the cut from bodyError.
TEST(HttpClient, FetchKeepsAtMostTheLimit) {
  HttpServer server;
  const std::string body(100000, 'b');
  server.reply("GET", "/body", 200, body);
  auto client = NewClient({});
  auto cut = client->fetch(Context(), {.url = server.url("/body")}, 1000);
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  EXPECT_EQ(cut->body, body.substr(0, 1000));
  EXPECT_FALSE(cut->bodyError.has_value());
  // The boundary case: a limit equal to the body's size must keep all of it.
  auto whole = client->fetch(Context(), {.url = server.url("/body")}, body.size());
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(whole->body, body);
  EXPECT_FALSE(whole->bodyError.has_value());
}

// The headers had already arrived when the sink failed, so the result still holds a response, and
// the sink's own error is found in bodyError.
TEST(HttpClient, SinkErrorStopsTheTransfer) {
  HttpServer server;
  server.reply("GET", "/body", 200, std::string(10000, 'b'));
  const Error stop("enough");
  Sink sink{.onChunk = [&](std::string_view) -> Status { return Fail(stop); }};
  auto resp = NewClient({})->send(Context(), {.url = server.url("/body")}, sink);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  ASSERT_TRUE(resp->bodyError.has_value());
  EXPECT_TRUE(resp->bodyError->same(stop));
}

TEST(HttpClient, TruncatedBodyIsABodyError) {
  HttpServer server;
  server.on("GET", "/short", [](const HttpServer::Request&, HttpServer::Exchange& ex) {
    ex.writeHead(200, {{"Content-Length", "1000"}});
    // Nine of the 1000 announced bytes are sent before the handler returns. The client must keep
    // those nine and report the shortfall in bodyError.
    ex.write("only this");
  });
  auto resp = NewClient({})->fetch(Context(), {.url = server.url("/short")}, 1 << 20);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->contentLength, 1000);
  EXPECT_EQ(resp->body, "only this");
  ASSERT_TRUE(resp->bodyError.has_value());
  EXPECT_FALSE(Is(*resp->bodyError, ErrCancelled()));
}

// Before any headers arrive there is no response to return, so cancelling yields the error side,
// unlike a cancel in mid-body.
TEST(HttpClient, CancelledWhileWaitingForHeaders) {
  HttpServer server;
  server.on("GET", "/silent", answerAfter(20s));
  auto client = NewClient(DownloadClientOptions());
  Context ctx = Context().withCancel();
  // send() blocks this thread, so the cancel has to come from another. The thread is declared
  // after `ctx` and so joins before `ctx` is destroyed. At 200 ms it fires long before the
  // handler's 20 s are up.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto resp = client->send(ctx, {.url = server.url("/silent")}, {});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().same(ErrCancelled())) << resp.error().text();
}

// The server would answer at once, so only a check of the context can make this request fail.
TEST(HttpClient, AlreadyCancelledContext) {
  HttpServer server;
  server.reply("GET", "/x", 200, "x");
  Context ctx = Context().withCancel();
  ctx.cancel();
  auto resp = NewClient({})->send(ctx, {.url = server.url("/x")}, {});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().same(ErrCancelled()));
}

// A timeout set on the context is reported as ErrDeadlineExceeded, which callers can tell apart
// from the client's own responseHeader limit tested below.
TEST(HttpClient, DeadlineWhileWaitingForHeaders) {
  HttpServer server;
  server.on("GET", "/silent", answerAfter(20s));
  auto client = NewClient(DownloadClientOptions());
  auto resp = client->send(Context().withTimeout(300ms), {.url = server.url("/silent")}, {});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().same(ErrDeadlineExceeded())) << resp.error().text();
}

TEST(HttpClient, CancelledWhileBodyStreams) {
  HttpServer server;
  server.on("GET", "/slow", [](const HttpServer::Request&, HttpServer::Exchange& ex) {
    // Announcing a million bytes and sending five keeps the transfer unfinished when the cancel
    // comes.
    ex.writeHead(200, {{"Content-Length", "1000000"}});
    ex.write("first");
    ex.pause(20s);
  });
  auto client = NewClient(DownloadClientOptions());
  Context ctx = Context().withCancel();
  Sink sink{.onChunk = [&](std::string_view) -> Status {
    ctx.cancel();  // the next wait sees it
    // The sink reports success, so the ErrCancelled found in bodyError can only stem from the
    // context.
    return {};
  }};
  auto resp = client->send(ctx, {.url = server.url("/slow")}, sink);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  ASSERT_TRUE(resp->bodyError.has_value());
  EXPECT_TRUE(resp->bodyError->same(ErrCancelled())) << resp->bodyError->text();
}

TEST(HttpClient, RefusedConnection) {
  std::string url;
  {
    // Starting a real server yields a loopback URL with a port that was just in use; the string is
    // declared outside the block to outlive it.
    HttpServer server;
    url = server.url("/nobody");
  }  // stopped: the port refuses now
  auto resp = NewClient(DownloadClientOptions())->send(Context(), {.url = url}, {});
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(Is(resp.error(), ErrCancelled()));
  EXPECT_FALSE(Is(resp.error(), ErrDeadlineExceeded()));
  EXPECT_FALSE(resp.error().text().empty());
}

TEST(HttpClient, ResponseHeaderLimit) {
  HttpServer server;
  server.on("GET", "/late", answerAfter(20s));
  // The limit belongs to the client, not to the context, so its expiry must match neither of the
  // context's two errors.
  auto client = NewClient({.responseHeader = 300ms});
  auto resp = client->send(Context(), {.url = server.url("/late")}, {});
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(Is(resp.error(), ErrCancelled()));
  EXPECT_FALSE(Is(resp.error(), ErrDeadlineExceeded()));
  EXPECT_FALSE(resp.error().text().empty());
}

TEST(HttpClient, ResponseHeaderLimitDoesNotBoundTheBody) {
  HttpServer server;
  server.on("GET", "/slowbody", [](const HttpServer::Request&, HttpServer::Exchange& ex) {
    ex.writeHead(200, {{"Content-Length", "6"}});
    ex.write("abc");
    // The pause is twice the 300 ms limit. The body still arrives whole because the limit stops
    // counting once the headers are in.
    ex.pause(600ms);
    ex.write("def");
  });
  auto client = NewClient({.responseHeader = 300ms});
  auto resp = client->fetch(Context(), {.url = server.url("/slowbody")}, 100);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body, "abcdef");
  EXPECT_FALSE(resp->bodyError.has_value());
}

TEST(HttpClient, OverallLimit) {
  HttpServer server;
  server.on("GET", "/late", answerAfter(20s));
  auto client = NewClient({.overall = 300ms});
  auto resp = client->send(Context(), {.url = server.url("/late")}, {});
  ASSERT_FALSE(resp.has_value());
  // Only cancellation is ruled out here; whether the error also matches ErrDeadlineExceeded is
  // left open, unlike in the responseHeader test.
  EXPECT_FALSE(Is(resp.error(), ErrCancelled()));
  EXPECT_FALSE(resp.error().text().empty());
}

TEST(HttpClient, ConcurrentRequestsOnOneClient) {
  HttpServer server;
  server.on("GET", "/n", [](const HttpServer::Request& req, HttpServer::Exchange& ex) {
    // Echoing the query lets each thread tell its own answer from one meant for another.
    ex.respond(200, req.query);
  });
  auto client = NewClient(GatewayClientOptions());
  std::atomic<int> ok = 0;
  {
    // The vector's destructor joins the threads at the end of this block, so `ok` is read only
    // after all four have finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // `i` is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference.
      threads.emplace_back([&, i] {
        auto resp = client->fetch(Context(), {.url = server.url("/n?" + std::to_string(i))}, 100);
        if (resp && resp->body == std::to_string(i)) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 4);
}

}  // namespace
}  // namespace trovane::http
