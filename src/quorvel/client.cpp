/*
 * Runs every call to the service's JSON API. once() sends a single HTTP exchange: it adds the JSON
 * content type, the key, agent and model headers, records the quota header, and turns answers of
 * 400 or above into API errors. pipeline() wraps once() with the forbidden window and up to three
 * attempts on a 403. The window lives in forbiddenUntil_: the third 403 sets it, each pipelined
 * call checks it first, and a success or its own expiry clears it. Mutable fields are touched only
 * under mu_, which is released before any send or sleep; the clock, sleep, key resolver and
 * warning sink come from the setters.
 */
#include "quorvel/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include <unistd.h>

#include "base/files.h"
#include "base/gojson.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "platform/http_client.h"
#include "platform/terminal/style.h"

namespace quorvel {

using namespace std::chrono_literals;

// The same fixed text is the Message of every 403 API error and the first sentence of the
// forbidden-window error built by windowError.
const std::string_view kForbiddenSuspensionMessage =
    "Quorvel MCP temporariamente suspenso: a API retornou 403 repetidamente. Avise o usuario de "
    "que o agente nao esta conseguindo usar o Quorvel agora, mas o MCP vai tentar novamente "
    "automaticamente.";

namespace {

// Waits before the second and the third attempt after a 403.
constexpr std::chrono::milliseconds kForbiddenRetryDelays[] = {250ms, 750ms};
// once reads this header on every answer, success or error, before it judges the status.
constexpr std::string_view kQuotaHeader = "X-Quorvel-SCU-Used-Pct";

// Go's encoding/json into struct{Error, Message, PublicMessage string}: keys match without
// regard to case, null leaves a field alone, any other non-string value is a decoding failure.
std::optional<std::string> decodeErrorMessage(const std::string& body) {
  // When the body does not parse, or is not an object, the result is nullopt and once shows the
  // raw body instead.
  auto parsed = base::gojson::parse(body);
  // A null body decodes but leaves all three empty.
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  std::string error, message, publicMessage;
  // Keys in the order written, so that of two spellings of one key the later wins.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& key = it.key();
    const auto& val = it.value();
    std::string* field = nullptr;
    // Keys match in any letter case, so "ERROR" and "Message" fill the same fields as their
    // lower-case forms; any other key is skipped whatever its type.
    if (base::equalFold(key, "error")) {
      field = &error;
    } else if (base::equalFold(key, "message")) {
      field = &message;
    } else if (base::equalFold(key, "public_message")) {
      field = &publicMessage;
    }
    if (!field || val.is_null())
      continue;
    // A known key with a non-string value fails the whole decoding even after another field was
    // filled: {"message":"x","error":5} gives nullopt, and once falls back to the raw body.
    if (!val.is_string())
      return std::nullopt;
    *field = val.get<std::string>();
  }
  // Preference is message, then error, then public_message, and an empty string counts as missing:
  // {"error":"bad","message":""} yields "bad".
  for (const std::string* s : {&message, &error, &publicMessage}) {
    if (!s->empty())
      return *s;
  }
  return std::nullopt;
}

// The error of a call refused by the forbidden window, with the wait as a duration text.
base::Error windowError(int status, std::chrono::seconds wait) {
  // toError attaches ErrForbidden only for status 403, so IsForbiddenError recognises the window
  // error exactly when `status` is 403.
  APIError e{status, fmt::format("{} Nova verificacao automatica em cerca de {}.",
                                 kForbiddenSuspensionMessage, base::formatDuration(wait))};
  return e.toError();
}

} // namespace

const base::Error& ErrForbidden() {
  // A single static instance, so every 403 error points at the same cause, and base::is can match
  // it.
  static const base::Error e = base::Error::sentinel("quorvel forbidden");
  return e;
}

bool IsForbiddenError(const base::Error& err) {
  return base::is(err, ErrForbidden());
}

std::string APIError::text() const {
  if (Message.empty())
    return fmt::format("API error (status {})", StatusCode);
  return fmt::format("API error (status {}): {}", StatusCode, Message);
}

base::Error APIError::toError() const {
  // pipeline tests for the ErrForbidden cause to decide whether to retry. Message goes into the
  // detail so that asAPIError can read it back even after the error has been wrapped.
  base::Error e = StatusCode == 403 ? base::Error(text(), ErrForbidden(), StatusCode)
                                    : base::Error(text(), StatusCode);
  return e.withDetail(Message);
}

std::optional<APIError> asAPIError(const base::Error& err) {
  auto found = base::findStatus(err);
  if (!found)
    return std::nullopt;
  // Message is rebuilt from the detail, not from the formatted text, so it never carries the "API
  // error (status N)" prefix.
  return APIError{found->status(), found->detail()};
}

// By default now_ is the system clock and warnings go to standard error. sleep_ starts empty, so
// waits fall to the context.
Client::Client(std::string apiURL, std::string apiKey)
    : apiURL_(std::move(apiURL)), apiKey_(std::move(apiKey)),
      now_([] { return std::chrono::system_clock::now(); }),
      warn_([](const std::string& line) { base::writeStderr(line); }) {}

std::shared_ptr<Client> NewClient(std::string apiURL, std::string apiKey) {
  return std::make_shared<Client>(std::move(apiURL), std::move(apiKey));
}

Client& Client::WithAgent(std::string agent) {
  std::lock_guard lk(mu_);
  // Taken under mu_ because once copies agent_ and model_ under the same lock while other threads
  // may be sending.
  agent_ = std::move(agent);
  return *this;
}

Client& Client::WithModel(std::string model) {
  std::string trimmed = base::trimSpace(model);
  std::lock_guard lk(mu_);
  model_ = std::move(trimmed);
  return *this;
}

Client::Availability Client::AvailabilityStatus() const {
  std::lock_guard lk(mu_);
  // TimePoint{} means no window has been recorded, so the result is blocked=false with an empty
  // until.
  if (forbiddenUntil_ == TimePoint{})
    return {};
  // Once the window has passed but before the next pipelined call, the result is blocked=false
  // with the old end still shown. Only maybeBlockForbiddenWindow resets it.
  return {now_() < forbiddenUntil_, forbiddenUntil_};
}

double Client::LastSCUUsagePct() const {
  std::lock_guard lk(mu_);
  return lastSCUUsagePct_;
}

void Client::setNow(NowFn now) {
  // The setters take no lock. Setting them before the client is shared is what keeps them from
  // racing with requests.
  now_ = std::move(now);
}
void Client::setSleep(SleepFn sleep) {
  sleep_ = std::move(sleep);
}
void Client::setClock(std::shared_ptr<base::Clock> clock) {
  // The lambdas hold the clock's shared_ptr, so the clock lives as long as they do.
  now_ = [clock] { return clock->now(); };
  sleep_ = [clock](std::chrono::nanoseconds d) { clock->sleep(d); };
}
void Client::setAPIKeyResolver(KeyResolver resolver) {
  apiKeyResolver_ = std::move(resolver);
}
void Client::setWarningSink(WarningSink sink) {
  warn_ = std::move(sink);
}

base::Result<std::string> Client::doRequest(const base::Context& ctx, std::string_view method,
                                            std::string_view path) {
  return pipeline(ctx, method, path, nullptr);
}
base::Result<std::string> Client::doRequest(const base::Context& ctx, std::string_view method,
                                            std::string_view path,
                                            const nlohmann::ordered_json& payload) {
  return pipeline(ctx, method, path, &payload);
}
base::Result<std::string> Client::doRequestOnce(const base::Context& ctx, std::string_view method,
                                                std::string_view path) {
  // This bypasses pipeline: a 403 here neither opens the window nor is refused by an open one.
  return once(ctx, method, path, nullptr);
}
base::Result<std::string> Client::doRequestOnce(const base::Context& ctx, std::string_view method,
                                                std::string_view path,
                                                const nlohmann::ordered_json& payload) {
  return once(ctx, method, path, &payload);
}

std::string Client::resolveAPIKey(const base::Context& ctx) const {
  if (apiKeyResolver_) {
    // A blank resolver result falls back to the fixed key. When both are blank, once sends no
    // X-API-Key header at all.
    std::string k = base::trimSpace(apiKeyResolver_(ctx));
    if (!k.empty())
      return k;
  }
  return base::trimSpace(apiKey_);
}

std::string quotaWarning(double pct, bool colour) {
  const std::string text =
      "[WARNING] Quorvel SCU quota usage is at " + base::formatFixed(pct, 2) + "%";
  // The reset code comes before the newline, so the colour never runs onto the next line.
  return colour ? "\x1b[33m" + text + "\x1b[0m\n" : text + "\n";
}

void Client::noteQuotaHeader(const std::optional<std::string>& value) {
  if (!value)
    return;
  auto pct = base::parseFloat(*value);
  // An unparsable value is ignored and the previous percentage is kept.
  if (!pct)
    return;
  {
    std::lock_guard lk(mu_);
    lastSCUUsagePct_ = *pct;
  }
  // The threshold includes 75: "74.99" is stored without a warning, while "75" prints one. Each
  // such answer warns again, and the sink is called outside the lock.
  if (*pct >= 75 && warn_) {
    warn_(quotaWarning(*pct, platform::terminal::coloursFor(STDERR_FILENO)));
  }
}

base::Result<std::string> Client::once(const base::Context& ctx, std::string_view method,
                                       std::string_view path,
                                       const nlohmann::ordered_json* payload) {
  platform::HttpRequest req;
  if (payload)
    req.body = base::gojson::marshal(*payload);

  req.method = std::string(method);
  // The path is appended verbatim, so it must start with "/" and carry its own encoded query.
  req.url = apiURL_ + std::string(path);
  if (auto bad = platform::validateRequest(req)) {
    return base::fail(base::wrap("failed to create request", *bad));
  }

  req.headers.emplace_back("Content-Type", "application/json");
  // The key is resolved per request, so a resolver can change it between calls.
  if (std::string key = resolveAPIKey(ctx); !key.empty()) {
    req.headers.emplace_back("X-API-Key", std::move(key));
  }
  {
    // Agent and model are copied under the lock, and the lock is released before the send.
    std::lock_guard lk(mu_);
    if (!agent_.empty())
      req.headers.emplace_back("X-Agent", agent_);
    if (!model_.empty())
      req.headers.emplace_back("X-Model", model_);
  }

  auto resp = platform::send(ctx, req);
  if (!resp) {
    // ErrBodyRead marks a failure after the headers arrived. Either way the return comes before
    // noteQuotaHeader, so a failed exchange records no quota.
    bool afterHeaders = base::is(resp.error(), platform::ErrBodyRead());
    return base::fail(
        base::wrap(afterHeaders ? "failed to read response" : "request failed", resp.error()));
  }

  noteQuotaHeader(resp->header(kQuotaHeader));

  // Every status below 400, including redirects left as they are, returns the whole body as
  // success.
  if (resp->status < 400)
    return std::move(resp->body);

  APIError apiErr{resp->status, {}};
  if (resp->status == 403) {
    // The body of a 403 is never read; every 403 carries the fixed message.
    apiErr.Message = std::string(kForbiddenSuspensionMessage);
  } else {
    // Outside text that ends up in messages printed to the terminal.
    apiErr.Message = base::judgedText(decodeErrorMessage(resp->body).value_or(resp->body));
  }
  return base::fail(apiErr.toError());
}

std::optional<base::Error> Client::maybeBlockForbiddenWindow() {
  std::lock_guard lk(mu_);
  if (forbiddenUntil_ == TimePoint{})
    return std::nullopt;
  auto now = now_();
  if (now >= forbiddenUntil_) {
    forbiddenUntil_ = TimePoint{};
    return std::nullopt;
  }
  // Remaining time rounded to the nearest second (halves away from zero), at least 1s.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(forbiddenUntil_ - now);
  // Rounding example: 12.5 s left becomes 13 s, and 0.2 s becomes 0 and is raised to 1 s, so the
  // message never says zero.
  auto secs = std::chrono::seconds(
      static_cast<int64_t>(std::llround(static_cast<double>(left.count()) / 1e9)));
  secs = std::max(secs, std::chrono::seconds(1));
  return windowError(403, secs);
}

void Client::clearForbiddenWindow() {
  std::lock_guard lk(mu_);
  forbiddenUntil_ = TimePoint{};
}

base::Error Client::enterForbiddenWindow(const base::Error& last) {
  {
    std::lock_guard lk(mu_);
    // The window always runs kForbiddenWindow from the third 403 and overwrites any earlier end.
    forbiddenUntil_ = now_() + kForbiddenWindow;
  }
  int status = 403;
  if (auto api = asAPIError(last))
    status = api->StatusCode;
  return windowError(status, kForbiddenWindow);
}

std::optional<base::Error> Client::sleepWithContext(const base::Context& ctx,
                                                    std::chrono::nanoseconds d) const {
  // A zero or negative delay returns at once without looking at the context.
  if (d <= std::chrono::nanoseconds(0))
    return std::nullopt;
  if (!sleep_)
    return ctx.sleep(d);

  // An injected sleep runs on its own thread and finishes even when the caller stops waiting.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // The state is shared, so the detached thread still has it if this call returns first.
  auto sig = std::make_shared<Signal>();
  std::thread([sleep = sleep_, sig, d] {
    sleep(d);
    {
      std::lock_guard lk(sig->mu);
      sig->done = true;
    }
    sig->cv.notify_all();
  }).detach();

  std::unique_lock lk(sig->mu);
  for (;;) {
    // The context is checked first so that one ending together with the sleep still counts.
    if (auto e = ctx.err())
      return e;
    if (sig->done)
      return std::nullopt;
    // It wakes every 5 ms so that a context ending is noticed even though nothing notifies the
    // condition variable for it.
    sig->cv.wait_for(lk, 5ms);
  }
}

base::Result<std::string> Client::pipeline(const base::Context& ctx, std::string_view method,
                                           std::string_view path,
                                           const nlohmann::ordered_json* payload) {
  // The window is checked once, before the loop; a window opened by another thread during these
  // retries does not stop this call.
  if (auto blocked = maybeBlockForbiddenWindow())
    return base::fail(*blocked);

  constexpr int kAttempts = 3;
  // Trace: a 403 waits 250 ms, a second 403 waits 750 ms, and a third opens the window and returns
  // its error. Any other failure returns at once without a retry.
  for (int attempt = 1;; ++attempt) {
    auto body = once(ctx, method, path, payload);
    if (body) {
      // Any success clears the window, even one another thread opened meanwhile.
      clearForbiddenWindow();
      return body;
    }
    if (!IsForbiddenError(body.error()))
      return body;
    if (attempt == kAttempts)
      return base::fail(enterForbiddenWindow(body.error()));
    // attempt - 1 indexes 0 and then 1; the third attempt returns before it gets here.
    if (auto e = sleepWithContext(ctx, kForbiddenRetryDelays[attempt - 1])) {
      return base::fail(*e);
    }
  }
}

} // namespace quorvel
