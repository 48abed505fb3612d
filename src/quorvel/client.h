#pragma once
// The process's client of the hosted service's JSON API. Every endpoint method sends its
// request through doRequest, which adds the key and identity headers, turns error answers into
// API errors, retries a 403 twice and, after a third, refuses every call for 30 seconds (the
// forbidden window) with a fixed message meant for the coding agent. Safe for concurrent use.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quorvel/records.h"

namespace quorvel {

// "quorvel forbidden": in the chain of every error for a 403 answer.
const base::Error& ErrForbidden();
bool IsForbiddenError(const base::Error& err);

// A service answer with status 400 or above.
struct APIError {
  int StatusCode = 0;
  std::string Message;

  // "API error (status %d): %s", or "API error (status %d)" when Message is empty.
  std::string text() const;
  // As an Error: status() = StatusCode, detail() = Message, and ErrForbidden as cause when
  // StatusCode is 403.
  base::Error toError() const;
};

// The status and message of the first API error in the chain, if any.
std::optional<APIError> asAPIError(const base::Error& err);

// The fixed text shown to the agent while the service keeps answering 403.
extern const std::string_view kForbiddenSuspensionMessage;
// How long calls are held back once the service keeps answering 403 (the forbidden window).
inline constexpr std::chrono::seconds kForbiddenWindow{30};

class Client {
public:
  using TimePoint = std::chrono::system_clock::time_point;
  using NowFn = std::function<TimePoint()>;
  using SleepFn = std::function<void(std::chrono::nanoseconds)>;
  using KeyResolver = std::function<std::string(const base::Context&)>;
  using WarningSink = std::function<void(const std::string&)>;

  Client(std::string apiURL, std::string apiKey);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Agent name sent as X-Agent (kept as given; empty clears it).
  Client& WithAgent(std::string agent);
  // Model name sent as X-Model (trimmed; empty clears it).
  Client& WithModel(std::string model);

  struct Availability {
    bool blocked = false;
    TimePoint until{}; // end of the forbidden window; TimePoint{} when there is none
  };
  // Whether the forbidden window is open now, and its end (even when already passed).
  Availability AvailabilityStatus() const;

  // Quota percentage of the last answer that carried a parsable X-Quorvel-SCU-Used-Pct.
  double LastSCUUsagePct() const;

  // The request pipeline used by every endpoint method: `path` is appended to the API address
  // as is (it may carry a query). The payload, when given, is written with base::gojson (sort
  // map keys first). Returns the whole body of an answer below 400; otherwise an error:
  // transport failures ("request failed: ..."), API errors (asAPIError reads them back), the
  // forbidden-window error, or the context's error when it ends during a retry wait.
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      std::string_view path);
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      std::string_view path, const nlohmann::ordered_json& payload);

  // One HTTP exchange, without retries or the forbidden window.
  base::Result<std::string> doRequestOnce(const base::Context& ctx, std::string_view method,
                                          std::string_view path);
  base::Result<std::string> doRequestOnce(const base::Context& ctx, std::string_view method,
                                          std::string_view path,
                                          const nlohmann::ordered_json& payload);

  const std::string& apiURL() const { return apiURL_; }

  // The endpoint methods (Sync, Status, Context, ListSkills, ...), kept in their own file.
#include "quorvel/client_endpoints.inc"

  // Injection points (set them before the client is shared).
  void setNow(NowFn now);
  void setSleep(SleepFn sleep);
  // Both from one clock: its now() and its sleep().
  void setClock(std::shared_ptr<base::Clock> clock);
  void setAPIKeyResolver(KeyResolver resolver);
  // Where the quota warning goes (one call per line); standard error by default.
  void setWarningSink(WarningSink sink);

private:
  base::Result<std::string> pipeline(const base::Context& ctx, std::string_view method,
                                     std::string_view path, const nlohmann::ordered_json* payload);
  base::Result<std::string> once(const base::Context& ctx, std::string_view method,
                                 std::string_view path, const nlohmann::ordered_json* payload);
  std::string resolveAPIKey(const base::Context& ctx) const;
  std::optional<base::Error> maybeBlockForbiddenWindow();
  void clearForbiddenWindow();
  base::Error enterForbiddenWindow(const base::Error& last);
  std::optional<base::Error> sleepWithContext(const base::Context& ctx,
                                              std::chrono::nanoseconds d) const;
  void noteQuotaHeader(const std::optional<std::string>& value);

  const std::string apiURL_;
  const std::string apiKey_;
  KeyResolver apiKeyResolver_;
  NowFn now_;
  SleepFn sleep_; // empty: a plain wait on the context
  WarningSink warn_;

  mutable std::mutex mu_; // guards the four fields below; never held during I/O
  std::string agent_;
  std::string model_;
  double lastSCUUsagePct_ = 0;
  TimePoint forbiddenUntil_{};
};

// A client with no time-out of its own, the system clock and a plain sleep.
std::shared_ptr<Client> NewClient(std::string apiURL, std::string apiKey);

// The line a client prints when an answer says the quota is used to `pct` percent (75 or more):
// in yellow when `colour` (standard error is a terminal and NO_COLOR is unset).
std::string quotaWarning(double pct, bool colour);

} // namespace quorvel
