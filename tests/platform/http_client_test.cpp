/*
 * Tests platform::send and platform::sendStreaming, an HTTP client over libcurl, against local
 * fake services that record what they receive. They cover headers and bodies by method, error
 * statuses returned as answers, redirects and the same-address redirect rule, and transport
 * failures and their kinds. They also cover ending on a context or request deadline, line
 * streaming with early stop, the answer size bound, close-on-exec sockets, concurrency, no resend
 * after a dropped connection, loading libcurl at run time and header validation. Errors are
 * checked by kind with base::is, not only by message.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <atomic>
#include <thread>

#include "platform/curl_library.h"
#include "support/dropping_service.h"
#include "support/fake_service.h"

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::FakeService;

namespace {

// Builds a request with only method, URL and optional body; tests set headers or a timeout
// afterwards.
platform::HttpRequest request(std::string method, std::string url,
                              std::optional<std::string> body = std::nullopt) {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, SendsHeadersAndReadsTheWholeAnswer) {
  FakeService svc;
  svc.on("GET", "/v1/thing",
         Answer::json(R"({"ok":true})").header("X-Quorvel-SCU-Used-Pct", "12.5"));
  auto req = request("GET", svc.url() + "/v1/thing?a=1&b=x+y");
  req.headers = {{"X-API-Key", "k"}, {"Content-Type", "application/json"}};

  auto resp = platform::send(base::Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  // Answer header lookup ignores case: a mixed-case name is read back in lower and upper case, and
  // an absent one gives nullopt.
  EXPECT_EQ(resp->header("x-quorvel-scu-used-pct"), "12.5");
  EXPECT_EQ(resp->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(resp->header("X-Missing"), std::nullopt);

  auto got = svc.requestsTo("GET", "/v1/thing");
  ASSERT_EQ(got.size(), 1u);
  // The query reaches the service exactly as written; the fake service decodes "+" as a space when
  // reading a parameter.
  EXPECT_EQ(got[0].query, "a=1&b=x+y");
  EXPECT_EQ(got[0].param("b"), "x y");
  EXPECT_EQ(got[0].header("x-api-key"), "k");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, "");
}

TEST(HttpClient, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string wantBody;
  };
  const Case cases[] = {
      {"POST", std::string(R"({"a":1})"), R"({"a":1})"},
      {"POST", std::nullopt, ""},
      {"PUT", std::string("put-body"), "put-body"},
      {"PATCH", std::string("p"), "p"},
      {"DELETE", std::nullopt, ""},
  };
  FakeService svc;
  // One catch-all route answers 201 to every method, so each case checks only what the client
  // sent.
  svc.onPrefix("*", "/", Answer::json("{}", 201));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Cleared per case so index 0 is this case's request.
    svc.clearRequests();
    auto resp =
        platform::send(base::Context::background(), request(c.method, svc.url() + "/x", c.body));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    auto got = svc.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body, c.wantBody);
    // No Content-Type is invented for a body, and no Expect header is sent.
    EXPECT_FALSE(got[0].hasHeader("Content-Type"));
    EXPECT_FALSE(got[0].hasHeader("Expect"));
  }
}

TEST(HttpClient, ErrorStatusesAreAnswersNotFailures) {
  FakeService svc;
  svc.on("GET", "/boom", Answer::json(R"({"error":"x"})", 500));
  auto resp = platform::send(base::Context::background(), request("GET", svc.url() + "/boom"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, R"({"error":"x"})");

  // Unscripted routes get the fake service's 404.
  resp = platform::send(base::Context::background(), request("GET", svc.url() + "/nope"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
}

TEST(HttpClient, FollowsRedirectsLikeGo) {
  FakeService svc;
  svc.on("POST", "/see-other", Answer::of(302).header("Location", "/target"));
  svc.on("POST", "/temporary", Answer::of(307).header("Location", "/target"));
  svc.onPrefix("*", "/target", Answer::json("done"));
  svc.on("GET", "/loop", Answer::of(302).header("Location", "/loop"));

  // A 302 turns the POST into a GET with no body at the target.
  auto resp = platform::send(base::Context::background(),
                             request("POST", svc.url() + "/see-other", "payload"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "done");
  auto hops = svc.requestsTo("*", "/target");
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_EQ(hops[0].method, "GET");
  EXPECT_EQ(hops[0].body, "");

  svc.clearRequests();
  resp = platform::send(base::Context::background(),
                        request("POST", svc.url() + "/temporary", "payload"));
  ASSERT_TRUE(resp) << resp.error().message();
  hops = svc.requestsTo("*", "/target");
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_EQ(hops[0].method, "POST");
  EXPECT_EQ(hops[0].body, "payload");

  svc.clearRequests();
  // A route that redirects to itself ends as a failure rather than looping on.
  resp = platform::send(base::Context::background(), request("GET", svc.url() + "/loop"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(svc.requestCount(), 11u); // the first request and 10 redirects
}

// A redirect is followed only to the same scheme, host and port; the refusal names both as
// service addresses, the endpoint they share left out.
TEST(HttpClient, RedirectRuleKeepsTheRequestAtItsAddress) {
  struct Case {
    std::string from, to;
    std::string address, target; // both empty: followed
  };
  const Case cases[] = {
      {"http://127.0.0.1:5000/v1/projects", "http://127.0.0.1:5000/v2/projects", "", ""},
      {"http://Svc.example/v1/x", "http://svc.example:80/v1/y?a=1", "", ""},
      {"https://svc.example/v1/x", "https://svc.example:443/v1/y", "", ""},
      {"http://127.0.0.1:5000/v1/knowledge/sync", "http://127.0.0.1:6000/v1/knowledge/sync",
       "http://127.0.0.1:5000", "http://127.0.0.1:6000"},
      {"https://api.example/v1/projects", "http://api.example/v1/projects", "https://api.example",
       "http://api.example"},
      {"http://api.example/v1/projects", "https://api.example/v1/projects", "http://api.example",
       "https://api.example"},
      {"https://a.example/api/v1/projects?x=1", "https://b.example/edge/v1/projects?y=2",
       "https://a.example/api", "https://b.example/edge"},
      {"https://a.example/v1/projects", "https://login.example/sso?next=%2F", "https://a.example",
       "https://login.example/sso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // Only a change of scheme, host or port is refused; host case and a default port written out
    // make no difference.
    auto refused = platform::checkRedirect(c.from, c.to);
    if (c.address.empty()) {
      EXPECT_FALSE(refused) << refused->message();
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(base::is(*refused, platform::ErrRedirectRefused()));
    // Each side shows scheme, host, any non-default port and the path before the endpoint both
    // share, without the query. For example, /api/v1/projects and /edge/v1/projects share
    // /v1/projects, leaving /api and /edge.
    EXPECT_EQ(refused->message(), "the service at " + c.address + " redirected to " + c.target +
                                      "; not following it (set the service address to " + c.target +
                                      " if you trust it)");
  }
}

// Redirected to another port, a request with the key and a body sends nothing there, and the
// refusal is what the user is shown whatever wrapped it.
TEST(HttpClient, ARedirectToAnotherPortIsNotFollowed) {
  FakeService svc, elsewhere;
  elsewhere.onPrefix("*", "/", Answer::json("{}"));
  for (const int status : {301, 302, 303, 307, 308}) {
    svc.on("POST", "/v1/knowledge/sync",
           Answer::of(status).header("Location", elsewhere.url() + "/v1/knowledge/sync"));
    // Every redirect status is tried with a 54 KiB body and a key header; none reaches the other
    // service.
    auto req = request("POST", svc.url() + "/v1/knowledge/sync", std::string(54 * 1024, 'x'));
    req.headers = {{"X-API-Key", "secret"}};
    auto resp = platform::send(base::Context::background(), req);
    ASSERT_FALSE(resp) << status;
    EXPECT_TRUE(base::is(resp.error(), platform::ErrRedirectRefused()));
    const base::Error wrapped = base::wrap("batch 1/1 failed", resp.error());
    // shownError finds the refusal inside a wrapping error so the user sees its message alone;
    // other wrapped errors keep the wrapper's prefix, as in "x: no such host".
    EXPECT_EQ(platform::shownError(wrapped).message(), resp.error().message());
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  const base::Error other("no such host");
  EXPECT_EQ(platform::shownError(base::wrap("x", other)).message(), "x: no such host");
}

TEST(HttpClient, TransportFailureIsAnErrorWithCurlsMessage) {
  const int port = 1; // nothing listens on tcpmux
  auto resp = platform::send(base::Context::background(),
                             request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("onnect"), std::string::npos) << resp.error().message();
  // Status 0 marks a failure with no answer received.
  EXPECT_EQ(resp.error().status(), 0);

  // A file: URL fails, and the failure is not marked as a body read error.
  resp = platform::send(base::Context::background(), request("GET", "file:///etc/passwd"));
  EXPECT_FALSE(resp);
  EXPECT_FALSE(base::is(resp.error(), platform::ErrBodyRead()));

  // A body that breaks off after the headers arrived is told apart from a failed exchange.
  FakeService svc;
  Answer broken = Answer::stream({"part"});
  broken.breakOff = true;
  svc.on("GET", "/broken", broken);
  svc.on("GET", "/moved",
         Answer::of(302).header("Location", "http://127.0.0.1:" + std::to_string(port) + "/"));
  // A redirect to the closed port fails before any answer arrives, so it is not a body read error;
  // only the broken-off body at 821 is one.
  resp = platform::send(base::Context::background(), request("GET", svc.url() + "/moved"));
  ASSERT_FALSE(resp);
  EXPECT_FALSE(base::is(resp.error(), platform::ErrBodyRead())) << resp.error().message();
  resp = platform::send(base::Context::background(), request("GET", svc.url() + "/broken"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::is(resp.error(), platform::ErrBodyRead())) << resp.error().message();
}

TEST(HttpClient, EndsWithTheContext) {
  FakeService svc;
  svc.on("GET", "/slow", Answer::json("late").after(5s));

  // Cancelled while waiting for the answer.
  auto ctx = base::withCancel(base::Context::background());
  // Cancelled after 100 ms while the answer is 5 s away; the request must end well under 2 s.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = platform::send(ctx, request("GET", svc.url() + "/slow"));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::is(resp.error(), base::ErrCanceled()));
  EXPECT_EQ(resp.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The context's deadline.
  auto timed = base::withTimeout(base::Context::background(), 150ms);
  resp = platform::send(timed, request("GET", svc.url() + "/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::is(resp.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(resp.error().message(), "context deadline exceeded");

  // The request's own limit: curl's message, still recognisable as a deadline.
  auto req = request("GET", svc.url() + "/slow");
  // The request's own limit, separate from any context deadline.
  req.timeout = 150ms;
  resp = platform::send(base::Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::is(resp.error(), base::ErrDeadlineExceeded()));
  EXPECT_NE(resp.error().message(), "context deadline exceeded");

  // A context that already ended sends nothing.
  svc.clearRequests();
  // ctx was cancelled above, so this request is refused before anything is sent.
  resp = platform::send(ctx, request("GET", svc.url() + "/slow"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(svc.requestCount(), 0u);
}

TEST(HttpClient, StreamsLines) {
  FakeService svc;
  // The chunks split lines anywhere. The client joins them, strips "\n" or "\r\n", hands each
  // empty line as an empty string, and still hands over a last line without a newline.
  svc.on("GET", "/events",
         Answer::stream({"data: one\r\n", "data: t", "wo\n\n", "data: last"}, 20ms));
  std::vector<std::string> lines;
  auto resp = platform::sendStreaming(
      base::Context::background(), request("GET", svc.url() + "/events"), [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
      });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  // The body stays empty because the lines went to the callback.
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(resp->header("content-type"), "text/event-stream");
  EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "data: two", "", "data: last"}));
}

TEST(HttpClient, StreamingCallbackCanStopTheTransfer) {
  FakeService svc;
  std::vector<std::string> chunks(50, "data: x\n");
  svc.on("GET", "/events", Answer::stream(chunks, 100ms));
  int seen = 0;
  auto start = std::chrono::steady_clock::now();
  auto resp =
      platform::sendStreaming(base::Context::background(), request("GET", svc.url() + "/events"),
                              [&](std::string_view) { return ++seen < 2; });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(seen, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, StreamingReadsAnErrorAnswerWhole) {
  FakeService svc;
  // A non-2xx answer to a streamed request is read whole into the body, and the callback is never
  // called.
  svc.on("POST", "/events", Answer::json("{\"error\":\"no\"}\nsecond line\n", 429));
  bool called = false;
  auto resp = platform::sendStreaming(base::Context::background(),
                                      request("POST", svc.url() + "/events", "{}"),
                                      [&](std::string_view) { return called = true; });
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 429);
  EXPECT_EQ(resp->body, "{\"error\":\"no\"}\nsecond line\n");
  EXPECT_FALSE(called);
}

// A service that never stops answering costs at most the bound, whichever way it is read.
TEST(HttpClient, AnAnswerWithoutEndStopsAtTheBound) {
  // 64 KiB of newlines gives many empty lines per chunk; 64 KiB of x is one line that never ends.
  const std::string lines(64 << 10, '\n');
  const std::string oneLine(64 << 10, 'x');
  struct Case {
    const char* name;
    const std::string& chunk;
    int status;
    bool streamed;
  } cases[] = {
      {"whole body", oneLine, 200, false},
      {"streamed lines", lines, 200, true},
      {"one streamed line", oneLine, 200, true},
      {"error answer of a streamed request", oneLine, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    Answer endless = Answer::stream({c.chunk});
    endless.endless = true;
    endless.status = c.status;
    svc.on("GET", "/endless", endless);
    size_t handed = 0;
    auto req = request("GET", svc.url() + "/endless");
    auto resp = c.streamed ? platform::sendStreaming(base::Context::background(), req,
                                                     [&](std::string_view l) {
                                                       // The +1 counts the newline stripped from each line,
                                                       // so handed tracks the bytes handed over.
                                                       handed += l.size() + 1;
                                                       return true;
                                                     })
                           : platform::send(base::Context::background(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "service answer too large (over 16 MiB)");
    EXPECT_TRUE(base::is(resp.error(), platform::ErrBodyTooLarge()));
    // Whichever way it is read, the request fails at the bound and no more than kMaxAnswerBytes
    // reach the callback.
    EXPECT_LE(handed, platform::kMaxAnswerBytes);
  }
}

// The connection to the service is close-on-exec from the start, so a command started by
// another thread while a request is open never inherits it.
TEST(HttpClient, TheConnectionIsNotInheritedByCommands) {
  FakeService svc;
  svc.on("GET", "/events", Answer::stream({"data: one\n", "data: two\n"}, 50ms));
  int clientSockets = 0;
  auto resp = platform::sendStreaming(
      base::Context::background(), request("GET", svc.url() + "/events"), [&](std::string_view) {
        // While the callback runs, the request's socket is open. Each descriptor is checked, and
        // only IPv4 sockets whose peer port is the service's are counted.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
          const int fd = std::stoi(entry.path().filename().string());
          sockaddr_in peer{}, self{};
          socklen_t n = sizeof peer, m = sizeof self;
          if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 ||
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &m) != 0 ||
              peer.sin_family != AF_INET || ntohs(peer.sin_port) != svc.port())
            continue;
          ++clientSockets; // ours: its peer is the service's port
          // F_GETFD returns the descriptor flags; FD_CLOEXEC must be set.
          EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
        }
        // False after the first line stops the stream once the check has run.
        return false;
      });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_GE(clientSockets, 1);
}

TEST(HttpClient, ManyThreadsAtOnce) {
  FakeService svc;
  svc.handlePrefix("GET", "/echo/", [](const testsupport::RecordedRequest& r) {
    // Six characters skip "/echo/", so the answer is the id alone.
    return Answer::json(r.path.substr(6));
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto resp =
            platform::send(base::Context::background(), request("GET", svc.url() + "/echo/" + id));
        // Every one of the 12×15 answers must carry its own id, so answers never cross between
        // threads.
        if (resp && resp->status == 200 && resp->body == id)
          ++good;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(good.load(), 12 * 15);
}

TEST(HttpClient, ARequestWithABodyGoesOutOnceWhenItsConnectionDrops) {
  // A GET leaves a kept-alive connection; the service then reads the request with a body and
  // drops the connection. The drop is the request's failure: it is not sent again.
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"POST", std::string(R"({"files":[]})")},
      {"POST", std::nullopt},
      {"PUT", std::string("put-body")},
      {"PATCH", std::string("p")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    testsupport::DroppingService svc;
    // The warm GET leaves a kept-alive connection; the next request reuses it and the service
    // drops it.
    auto warm = platform::send(base::Context::background(), request("GET", svc.url() + "/warm"));
    ASSERT_TRUE(warm) << warm.error().message();
    auto resp =
        platform::send(base::Context::background(), request(c.method, svc.url() + "/up", c.body));
    EXPECT_FALSE(resp);
    // The bodied request arrived once: the client did not retry it on a fresh connection.
    EXPECT_EQ(svc.received(c.method), 1u);
    // The connection the GET kept stays usable for GETs.
    ASSERT_TRUE(platform::send(base::Context::background(), request("GET", svc.url() + "/again")));
  }
}

// libcurl is opened on first use; a system without a usable one gets an error, not a crash.
TEST(HttpClient, UnusableCurlLibraryIsAnError) {
  struct Case {
    const char* soname;
    std::string wantInMessage;
  };
  const Case cases[] = {
      {"libquorvel-no-such-library.so.0", "libquorvel-no-such-library.so.0"},
      {"libc.so.6", "curl_global_init"}, // loads, but is not libcurl
  };
  for (const auto& c : cases) {
    // An error comes back for a library that is missing or lacks curl's entry points; the real
    // libcurl.so.4 gives none.
    auto err = platform::detail::probeCurlLibrary(c.soname);
    ASSERT_TRUE(err) << c.soname;
    EXPECT_TRUE(err->message().starts_with("failed to load libcurl: ")) << err->message();
    EXPECT_NE(err->message().find(c.wantInMessage), std::string::npos) << err->message();
  }
  auto real = platform::detail::probeCurlLibrary("libcurl.so.4");
  EXPECT_FALSE(real) << real->message();
}

// A socket bound on loopback that does not listen: connecting to it is refused at once.
struct RefusingPort {
  // Bound to port 0, the system picks a free port; with no listen, connects to it are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  RefusingPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // port stays 0 if bind or getsockname fails, which the test asserts against.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
};

// Callers choose what to tell the user by the kind of a transport failure, not by curl's
// wording of it. No name is looked up here: the resolver's failure is given as curl reports it.
TEST(HttpClient, TransportFailureKinds) {
  struct Case {
    int code;
    long osErrno;
    const base::Error* kind;
  };
  // The kind comes from curl's code and the OS errno together. Only an unresolved host, and a
  // connect refused with ECONNREFUSED, get a kind; other connect failures, an unresolved proxy and
  // timeouts get none.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, &platform::ErrUnknownHost()},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, &platform::ErrConnectionRefused()},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, nullptr},
      {CURLE_COULDNT_CONNECT, 0, nullptr},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, nullptr},
      {CURLE_OPERATION_TIMEDOUT, 0, nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::detail::transportFailureKind(c.code, c.osErrno), c.kind) << c.code;

  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(refusing.port) + "/";
  // A real refused connect to the bound port gets the refused kind, not the unknown-host kind.
  auto r = platform::send(base::Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), platform::ErrConnectionRefused())) << r.error().message();
  EXPECT_FALSE(base::is(r.error(), platform::ErrUnknownHost()));
}

} // namespace

TEST(HttpClient, RefusesRequestsThatCouldSmuggleHeaders) {
  FakeService svc;
  svc.on("GET", "/x", Answer::json("{}"));
  struct Case {
    std::string name, value, error;
  };
  // A CR LF or NUL in a value, or a space in a name, fails the request with the listed message; a
  // tab inside a value is allowed.
  const std::vector<Case> cases = {
      {"X-Agent", "x\r\nEvil: 1", "net/http: invalid header field value for \"X-Agent\""},
      {"X-Model", std::string("m\0n", 3), "net/http: invalid header field value for \"X-Model\""},
      {"Bad Name", "v", "net/http: invalid header field name \"Bad Name\""},
      {"X-Tab", "a\tb", ""},
  };
  for (const auto& c : cases) {
    auto req = request("GET", svc.url() + "/x");
    req.headers.push_back({c.name, c.value});
    auto resp = platform::send(base::Context::background(), req);
    if (c.error.empty()) {
      EXPECT_TRUE(resp) << c.name << ": " << resp.error().message();
    } else {
      ASSERT_FALSE(resp) << c.name;
      EXPECT_EQ(resp.error().message(), c.error);
    }
  }
  // Only the tab case reached the service, so refused requests sent nothing.
  EXPECT_EQ(svc.requestsTo("GET", "/x").size(), 1u);
}
