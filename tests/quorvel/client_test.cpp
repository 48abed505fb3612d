/*
 * Tests the quorvel client's request path against an in-process fake service: error bodies
 * becoming API errors, the 403 retry and suspension window, quota header parsing and warnings,
 * outgoing headers and bodies, transport failures and concurrent use. Each test uses a fixture
 * that gives the client a shared fake clock and a recording sleep, so retry waits move time at
 * once and can be checked. Quota warnings go into a vector instead of standard error. Tests set
 * answers on the fake service, call doRequest, then check the result, the recorded requests and
 * AvailabilityStatus.
 */
#include "quorvel/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/terminal_text.h"
#include "support/fake_service.h"

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::FakeService;

namespace {

// Written out here rather than taken from the code so that a changed byte shows up.
const std::string kSuspension =
    "Quorvel MCP temporariamente suspenso: a API retornou 403 repetidamente. Avise o usuario de "
    "que o agente nao esta conseguindo usar o Quorvel agora, mas o MCP vai tentar novamente "
    "automaticamente.";

// Builds the message expected while the window is open: the 403 prefix, the suspension text, then
// the rounded remaining wait, such as "30s" right after it opens.
std::string windowText(const std::string& wait) {
  return "API error (status 403): " + kSuspension + " Nova verificacao automatica em cerca de " +
         wait + ".";
}

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The key is padded on purpose; RequestHeadersAndBody expects the trimmed "key-1" in the
    // X-API-Key header.
    client = quorvel::NewClient(svc.url(), "  key-1  ");
    client->setNow([this] { return clock->now(); });
    // Recording under the lock, then advancing the shared fake clock, makes retry waits cost no
    // real time. ThreeForbiddenAnswersOpenTheWindow relies on the 250 ms and 750 ms waits moving
    // the clock by exactly 1s.
    client->setSleep([this](std::chrono::nanoseconds d) {
      {
        std::lock_guard lk(mu);
        sleeps.push_back(d);
      }
      clock->sleep(d);
    });
    // The lock is needed because ConcurrentCalls can trigger warnings from several threads.
    client->setWarningSink([this](const std::string& line) {
      std::lock_guard lk(mu);
      warnings.push_back(line);
    });
  }

  base::Result<std::string> get(const std::string& path = "/v1/usage") {
    return client->doRequest(base::Context::background(), "GET", path);
  }
  // Returns a copy taken under the lock so callers never read the vector while the sleep hook
  // appends to it.
  std::vector<std::chrono::nanoseconds> recordedSleeps() {
    std::lock_guard lk(mu);
    return sleeps;
  }

  FakeService svc;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<quorvel::Client> client;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> warnings;
};

TEST_F(ClientTest, ErrorAnswersBecomeAPIErrors) {
  struct Case {
    int status;
    std::string body;
    std::string wantMessage;
  };
  // The message is taken from "message", then "error", then "public_message". The key match
  // ignores case, and a later duplicate key wins. A non-JSON body, an empty message or a
  // non-string message falls back to the whole body.
  const Case cases[] = {
      {404, R"({"message":"m"})", "m"},
      {500, R"({"error":"e","public_message":"p"})", "e"},
      {500, R"({"message":"m","error":"e"})", "m"},
      {503, R"({"public_message":"p"})", "p"},
      {400, R"({"Message":"folded"})", "folded"},
      {400, R"({"message":"first","Message":"later"})", "later"},
      {502, "<html>bad gateway</html>", "<html>bad gateway</html>"},
      {400, R"({"message":""})", R"({"message":""})"},
      {422, R"({"message":5})", R"({"message":5})"},
      {500, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    svc.reset();
    svc.on("GET", "/v1/usage", Answer::json(c.body, c.status));
    auto r = get();
    ASSERT_FALSE(r);
    std::string want = "API error (status " + std::to_string(c.status) + ")";
    // An empty message drops the colon part, so a 500 with an empty body gives just "API error
    // (status 500)".
    if (!c.wantMessage.empty())
      want += ": " + c.wantMessage;
    EXPECT_EQ(r.error().message(), want);
    auto api = quorvel::asAPIError(r.error());
    ASSERT_TRUE(api);
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(api->Message, c.wantMessage);
    EXPECT_FALSE(quorvel::IsForbiddenError(r.error()));
    EXPECT_EQ(svc.requestCount(), 1u); // no retry
  }
}

// doRequestOnce sends a single request. The service's own message is replaced by the fixed
// suspension text on a 403.
TEST_F(ClientTest, A403IgnoresTheServicesMessage) {
  svc.on("GET", "/v1/usage", Answer::json(R"({"message":"m"})", 403));
  auto r = client->doRequestOnce(base::Context::background(), "GET", "/v1/usage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "API error (status 403): " + kSuspension);
  EXPECT_TRUE(quorvel::IsForbiddenError(r.error()));
  // Forbidden detection still works through a wrapping error.
  EXPECT_TRUE(quorvel::IsForbiddenError(base::wrap("failed", r.error())));
  EXPECT_EQ(quorvel::ErrForbidden().message(), "quorvel forbidden");
}

// The fourth answer is only reached once the window has passed.
TEST_F(ClientTest, ThreeForbiddenAnswersOpenTheWindow) {
  svc.on("GET", "/v1/usage",
         {Answer::of(403), Answer::of(403), Answer::of(403), Answer::json("{}")});
  auto start = clock->now();

  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), windowText("30s"));
  EXPECT_TRUE(quorvel::IsForbiddenError(r.error()));
  EXPECT_EQ(quorvel::asAPIError(r.error())->StatusCode, 403);
  // Two waits separate the three attempts. There is no wait after the third 403, which opens the
  // window instead.
  EXPECT_EQ(recordedSleeps(), (std::vector<std::chrono::nanoseconds>{250ms, 750ms}));
  EXPECT_EQ(svc.requestCount(), 3u);
  auto opened = start + 1s; // the two waits, on the fake clock
  auto status = client->AvailabilityStatus();
  EXPECT_TRUE(status.blocked);
  // The window lasts 30s from the moment the third 403 arrived.
  EXPECT_EQ(status.until, opened + 30s);

  // While open nothing is sent; the remaining time is rounded to whole seconds, at least 1s.
  struct Step {
    std::chrono::milliseconds at;
    std::string wait;
  };
  // Traced: at 10.4s, 19.6s remain and this shows "20s". At 20.5s, 9.5s remain and this shows
  // "10s". At 29.8s only 0.2s remain, which is raised to the "1s" minimum.
  for (const Step& s : {Step{10400ms, "20s"}, Step{20500ms, "10s"}, Step{29800ms, "1s"}}) {
    // Advancing by the difference puts the clock at an absolute offset from when the window
    // opened.
    clock->advance(opened + s.at - clock->now());
    r = get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), windowText(s.wait));
  }
  EXPECT_EQ(svc.requestCount(), 3u);

  // Passed: reported as not blocked but still dated until the next request clears it.
  clock->advance(opened + 30s - clock->now());
  status = client->AvailabilityStatus();
  // At exactly the end time the client no longer reports itself as blocked.
  EXPECT_FALSE(status.blocked);
  EXPECT_EQ(status.until, opened + 30s);
  ASSERT_TRUE(get());
  EXPECT_EQ(svc.requestCount(), 4u);
  status = client->AvailabilityStatus();
  EXPECT_FALSE(status.blocked);
  // The successful request resets until to the zero time point.
  EXPECT_EQ(status.until, base::Clock::time_point{});
}

TEST_F(ClientTest, ForbiddenThenSuccessKeepsTheWindowClosed) {
  svc.on("GET", "/v1/usage", {Answer::of(403), Answer::json(R"({"plan":"pro"})")});
  auto r = get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"plan":"pro"})");
  // A single 403 followed by success costs one 250 ms wait and leaves no window date.
  EXPECT_EQ(recordedSleeps(), (std::vector<std::chrono::nanoseconds>{250ms}));
  EXPECT_FALSE(client->AvailabilityStatus().blocked);
  EXPECT_EQ(client->AvailabilityStatus().until, base::Clock::time_point{});
}

TEST_F(ClientTest, ContextEndingDuringTheRetryWait) {
  svc.on("GET", "/v1/usage", Answer::of(403));

  // Injected sleep: the context is cancelled while the client waits.
  auto ctx = base::withCancel(base::Context::background());
  // The replaced sleep cancels the context. The client notices after the wait and stops without
  // sending a second request.
  client->setSleep([ctx](std::chrono::nanoseconds) { ctx.cancel(); });
  auto r = client->doRequest(ctx, "GET", "/v1/usage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled()));
  EXPECT_EQ(svc.requestCount(), 1u);
  // A cancelled retry does not count toward opening the window.
  EXPECT_FALSE(client->AvailabilityStatus().blocked);

  // The built-in wait ends with the context's deadline (well before the 250 ms are over).
  auto plain = quorvel::NewClient(svc.url(), "k");
  // This client keeps its default sleep and clock. The 100 ms deadline ends before the first 250
  // ms wait would.
  auto timed = base::withTimeout(base::Context::background(), 100ms);
  r = plain->doRequest(timed, "GET", "/v1/usage");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(plain->AvailabilityStatus().until, base::Clock::time_point{});
}

TEST_F(ClientTest, QuotaHeader) {
  struct Case {
    std::optional<std::string> header;
    double wantPct;
    std::string wantWarning;
  };
  // Order matters: "abc" and the absent header expect 74.99 because an unparseable or missing
  // header keeps the previous value. Warnings start at 75 and print two decimals, so 99.999 shows
  // as 100.00.
  const Case cases[] = {
      {"10", 10, ""},
      {"75", 75, "[WARNING] Quorvel SCU quota usage is at 75.00%\n"},
      {"99.999", 99.999, "[WARNING] Quorvel SCU quota usage is at 100.00%\n"},
      {"74.99", 74.99, ""},
      {"abc", 74.99, ""},
      {std::nullopt, 74.99, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    svc.reset();
    Answer a = Answer::json("{}");
    if (c.header)
      a.header("X-Quorvel-SCU-Used-Pct", *c.header);
    svc.on("GET", "/v1/usage", a);
    // Cleared per case so each case sees only its own warning.
    warnings.clear();
    ASSERT_TRUE(get());
    EXPECT_DOUBLE_EQ(client->LastSCUUsagePct(), c.wantPct);
    if (c.wantWarning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // Coloured or not by where this process's standard error goes (a terminal or not).
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(base::stripTerminalControls(warnings[0]), c.wantWarning);
    }
  }
}

TEST_F(ClientTest, QuotaWarningGoesToStandardErrorByDefault) {
  auto plain = quorvel::NewClient(svc.url(), "k");
  svc.on("GET", "/v1/usage", Answer::json("{}").header("X-Quorvel-SCU-Used-Pct", "80"));
  testing::internal::CaptureStderr();
  auto r = plain->doRequest(base::Context::background(), "GET", "/v1/usage");
  // Standard error is captured before the client is checked, so nothing leaks to the console.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // Standard error is a file here: no colour.
  EXPECT_EQ(err, "[WARNING] Quorvel SCU quota usage is at 80.00%\n");
}

TEST_F(ClientTest, RequestHeadersAndBody) {
  // Answers every method under /v1/, so the test can mix GET and POST.
  svc.onPrefix("*", "/v1/", Answer::json("{}"));

  ASSERT_TRUE(get("/v1/knowledge/status?project_id=p1"));
  auto r = svc.requests().at(0);
  EXPECT_EQ(r.path, "/v1/knowledge/status");
  EXPECT_EQ(r.query, "project_id=p1");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-API-Key"), "key-1");
  EXPECT_FALSE(r.hasHeader("X-Agent"));
  EXPECT_FALSE(r.hasHeader("X-Model"));
  // A GET without a payload sends an empty body but still carries the JSON content type.
  EXPECT_EQ(r.body, "");

  // The setters chain, and the model is trimmed before it is sent.
  client->WithAgent("claude-code").WithModel("  gpt-5  ");
  nlohmann::ordered_json payload = {{"query", "a<b"}, {"top_k", 10}};
  ASSERT_TRUE(client->doRequest(base::Context::background(), "POST", "/v1/context", payload));
  r = svc.requests().at(1);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"query":"a\u003cb","top_k":10})");
  EXPECT_EQ(r.header("X-Agent"), "claude-code");
  EXPECT_EQ(r.header("X-Model"), "gpt-5");

  // Empty or blank agent and model values remove the headers again.
  client->WithAgent("").WithModel(" ");
  ASSERT_TRUE(get());
  r = svc.requests().at(2);
  EXPECT_FALSE(r.hasHeader("X-Agent"));
  EXPECT_FALSE(r.hasHeader("X-Model"));

  // A blank key sends no key header; a resolver's non-blank answer wins over the key.
  auto blank = quorvel::NewClient(svc.url(), " \t ");
  ASSERT_TRUE(blank->doRequest(base::Context::background(), "GET", "/v1/usage"));
  EXPECT_FALSE(svc.requests().at(3).hasHeader("X-API-Key"));
  EXPECT_EQ(svc.requests().at(3).header("Content-Type"), "application/json");
  blank->setAPIKeyResolver([](const base::Context&) { return " resolved "; });
  ASSERT_TRUE(blank->doRequest(base::Context::background(), "GET", "/v1/usage"));
  EXPECT_EQ(svc.requests().at(4).header("X-API-Key"), "resolved");
  // A blank resolver answer falls back to the key given at construction.
  client->setAPIKeyResolver([](const base::Context&) { return "  "; });
  ASSERT_TRUE(get());
  EXPECT_EQ(svc.requests().at(5).header("X-API-Key"), "key-1");
}

TEST_F(ClientTest, TransportAndRequestFailures) {
  const int port = 1; // nothing listens on tcpmux
  auto down = quorvel::NewClient("http://127.0.0.1:" + std::to_string(port), "k");
  auto r = down->doRequest(base::Context::background(), "GET", "/v1/usage");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("request failed: ")) << r.error().message();
  EXPECT_FALSE(quorvel::asAPIError(r.error()));
  // A connection failure does not count toward the forbidden window.
  EXPECT_FALSE(down->AvailabilityStatus().blocked);

  Answer broken = Answer::stream({"{\"par"});
  // The fake cuts the stream after a partial body, so reading fails after the status arrived.
  broken.breakOff = true;
  svc.on("GET", "/v1/usage", broken);
  r = get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to read response: ")) << r.error().message();
  // A read failure is not retried.
  EXPECT_EQ(svc.requestCount(), 1u);

  svc.clearRequests();
  r = client->doRequest(base::Context::background(), "BAD METHOD", "/v1/usage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to create request: net/http: invalid method \"BAD METHOD\"");
  // An invalid method fails while the request is built, before anything reaches the service.
  EXPECT_EQ(svc.requestCount(), 0u);

  // A line break in a name from outside must not add headers; a tab is a legal value byte.
  client->WithAgent("agent\r\nX-Evil: 1");
  r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "request failed: net/http: invalid header field value for \"X-Agent\"");
  // The bad header value is rejected when sending, so the service sees nothing and no window
  // opens.
  EXPECT_EQ(svc.requestCount(), 0u);
  EXPECT_FALSE(client->AvailabilityStatus().blocked);
  svc.reset();
  svc.on("GET", "/v1/usage", Answer::json("{}"));
  client->WithAgent("a\tb");
  ASSERT_TRUE(get());
  EXPECT_EQ(svc.requests().at(0).header("X-Agent"), "a\tb");
}

TEST_F(ClientTest, ConcurrentCalls) {
  // Each answer echoes its path, so every thread can check it got the answer to its own request.
  svc.handlePrefix("*", "/v1/", [](const testsupport::RecordedRequest& r) {
    return Answer::json(R"({"path":")" + r.path + "\"}").header("X-Quorvel-SCU-Used-Pct", "5");
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 12 threads making 10 requests each gives the 120 expected below. The agent is changed on
  // iterations 0, 3, 6 and 9 while other threads send requests.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (i % 3 == 0)
          client->WithAgent("agent-" + std::to_string(t)).WithModel("m");
        (void)client->AvailabilityStatus();
        (void)client->LastSCUUsagePct();
        std::string path = "/v1/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client->doRequest(base::Context::background(), "GET", path);
        if (r && *r == R"({"path":")" + path + "\"}")
          ++ok;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(ok.load(), 120);
  EXPECT_EQ(svc.requestCount(), 120u);
  // Every answer carries 5, so the last stored percentage is 5 whichever request finished last.
  EXPECT_DOUBLE_EQ(client->LastSCUUsagePct(), 5);
}

} // namespace
