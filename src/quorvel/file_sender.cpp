/*
 * Uploads files to the knowledge-sync service in batches. The constructor fills in a default judge
 * that rejects any status of 400 or above. sendAll asks the next callback for batches and sends
 * each one through sendBatch, reporting each success through accepted. sendBatch either hands the
 * body to a configured transport or posts it over HTTP. Missing answers are retried, and so is 429
 * when configured. The answer must then pass the judge and look like a sync result.
 */
#include "quorvel/file_sender.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/url.h"

namespace quorvel {

namespace {

// An empty prefix returns the error unwrapped.
base::Error wrapped(const std::string& prefix, const base::Error& err) {
  return prefix.empty() ? err : base::wrap(prefix, err);
}

// "<status>, <content type>" of an answer, as the user is told of it.
std::string describeAnswer(const platform::HttpResponse& resp) {
  // A missing or blank Content-Type reads as "no content type", as in "502, no content type".
  const auto type = resp.header("Content-Type");
  return fmt::format("{}, {}", resp.status,
                     type && !base::trimSpace(*type).empty() ? base::trimSpace(*type)
                                                             : "no content type");
}

// Whether the body is what the service answers to an upload: a JSON object with a "results" list.
bool syncResult(std::string_view body) {
  // Parsing with exceptions off gives a discarded value for malformed input instead of throwing.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return false;
  const auto results = parsed.find("results");
  return results != parsed.end() && results->is_array();
}

// The service's address the upload went to: the URL without the upload's path.
// The service's address as it may be printed: without a "user:password@" part.
std::string addressOf(std::string_view url) {
  // The upload path is removed only when the URL ends with it exactly.
  if (url.ends_with(kKnowledgeSyncPath))
    url.remove_suffix(kKnowledgeSyncPath.size());
  return base::withoutUserInfo(url);
}

} // namespace

FileSender::FileSender(FileUpload upload) : upload_(std::move(upload)) {
  // A judge supplied by the caller is kept as it is.
  if (!upload_.judge) {
    upload_.judge = [](const platform::HttpResponse& resp) -> base::Result<void> {
      if (resp.status >= 400)
        return base::fail(fmt::format("server returned status {}", resp.status));
      return {};
    };
  }
}

base::Result<std::string> FileSender::sendBatch(const base::Context& ctx,
                                                const List<File>& files) const {
  const KnowledgeSyncRequest body{upload_.projectID, upload_.namespaceID, upload_.repositoryID,
                                  files};
  // A transport replaces the whole HTTP path. It skips validation, retries and the sync-result
  // check, and its answer is returned as it is.
  if (upload_.transport)
    return upload_.transport(ctx, knowledgeSyncBody(body, upload_.layout));

  platform::HttpRequest req;
  req.method = "POST";
  req.url = upload_.url;
  req.headers = upload_.headers;
  req.body = buildKnowledgeSyncPayload(body, upload_.layout);
  req.timeout = upload_.timeout;
  req.keepConnection = upload_.keepConnection;
  // The request is validated only when a wrap message is configured.
  if (!upload_.invalidRequestWrap.empty()) {
    if (auto bad = platform::validateRequest(req))
      return base::fail(base::wrap(upload_.invalidRequestWrap, *bad));
  }

  const RetryPolicy& retry = upload_.retry;
  // Returns the context's error after the wait, so a cancellation during a pause ends the loop.
  auto pause = [&](std::chrono::nanoseconds d) -> std::optional<base::Error> {
    if (retry.clock)
      retry.clock->sleep(d);
    else
      ctx.sleep(d);
    return ctx.err();
  };
  // A configured count below 1 still sends once. With 3, attempts 0 to 2 run and attempt 2 is
  // last.
  const int attempts = std::max(1, retry.attempts);
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == attempts - 1;
    auto resp = platform::send(ctx, req);
    if (!resp) {
      // An answer that came but is too large, or a redirect elsewhere, would come again: only a
      // missing answer is worth another try.
      const bool answered = base::is(resp.error(), platform::ErrBodyTooLarge()) ||
                            base::is(resp.error(), platform::ErrRedirectRefused());
      if (last || answered || ctx.done())
        return base::fail(wrapped(upload_.transportFailureWrap, resp.error()));
      if (retry.onNoAnswer)
        retry.onNoAnswer(resp.error(), attempt + 2, attempts);
      if (auto stopped = pause(retry.afterTransportFailure))
        return base::fail(*stopped);
      continue;
    }
    // A 429 uses up an attempt. With waitOutRateLimit off, the 429 goes to the judge, which by
    // default fails it.
    if (retry.waitOutRateLimit && resp->status == 429) {
      if (last)
        return base::fail(
            fmt::format("server returned 429 (Too Many Requests) after {} retries", attempts - 1));
      // The wait doubles from 2 seconds: attempt 0 waits 2, attempt 2 waits 8. A positive
      // Retry-After of 600 becomes 300.
      std::chrono::seconds wait(2LL << std::min(attempt, 30));
      if (auto header = resp->header("Retry-After")) {
        // Five minutes at most, whatever the service asks.
        if (auto n = base::parseInt(*header); n && *n > 0)
          wait = std::chrono::seconds(std::min<int64_t>(*n, 300));
      }
      if (retry.onRateLimit)
        retry.onRateLimit(wait);
      if (auto stopped = pause(wait))
        return base::fail(*stopped);
      continue;
    }
    TRY(upload_.judge(*resp));
    if (!syncResult(resp->body))
      return base::fail(fmt::format("service answer to {} is not a sync result ({}); is {} the "
                                    "service's API address?",
                                    kKnowledgeSyncPath, describeAnswer(*resp),
                                    addressOf(upload_.url)));
    return std::move(resp->body);
  }
}

base::Result<void> FileSender::sendAll(const base::Context& ctx, size_t batchSize,
                                       const NextBatch& next, const Accepted& accepted) const {
  // A batch size of 0 is treated as 1.
  const size_t max = std::max<size_t>(1, batchSize);
  for (;;) {
    std::vector<File> batch;
    // When next returns false, anything it put into batch on that call is not sent.
    if (!next(max, batch))
      return {};
    List<File> files(std::move(batch));
    // The first failing batch ends sendAll. Batches sent before it stay sent, and accepted runs
    // only after a success.
    TRY(sendBatch(ctx, files));
    if (accepted)
      accepted(files);
  }
}

} // namespace quorvel
