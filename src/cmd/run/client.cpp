/*
 * Speaks to the run service over HTTP. Requests are built against the configured base URL with the
 * bearer key and optional JSON type, and a transport failure becomes a no-answer error naming the
 * wait bound and path. A 200 answer is checked for its shape before its record is decoded, and an
 * error answer with a message becomes an apiRunError carried inside a base::Error: its fields are
 * encoded as the error's detail next to a shared marker, and asAPIRunError reads them back. Every
 * answer passed to warnQuota can warn on standard error when the usage header is at 75 percent or
 * more.
 */
#include "cmd/run/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "base/files.h"
#include "base/gojson.h"
#include "base/hash.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/run/generated_text.h"
#include "platform/terminal/style.h"
#include "quorvel/answer_shape.h"
#include "quorvel/client.h"

namespace cmd {
namespace {

constexpr std::string_view kQuotaHeader = "X-Quorvel-SCU-Used-Pct";

// One sentinel for all run errors; asAPIRunError recognises a wrapped run error by comparing a
// cause with it through sameAs.
const base::Error& apiRunErrorMarker() {
  static const base::Error e = base::Error::sentinel("run API error");
  return e;
}

} // namespace

// A blank or all-space message gives the status alone, as in "API error (503)".
std::string apiRunError::Error() const {
  if (base::trimSpace(Message).empty())
    return fmt::format("API error ({})", StatusCode);
  return fmt::format("API error ({}): {}", StatusCode, Message);
}

// The status becomes the error's status and the other fields travel as the encoded detail, with
// the marker as cause, which is the layout asAPIRunError looks for.
base::Error apiRunError::toError() const {
  runErrorBody body{Message, RequestID, Reason, Code, Retryable};
  return base::Error(base::judgedText(Error()), apiRunErrorMarker(), StatusCode)
      .withDetail(base::record::encode(body));
}

// Each link is tested by its cause, since toError makes the marker the cause of the link that
// holds the detail. The first such link decides: a detail that does not decode gives nullopt
// without looking further down the chain.
std::optional<apiRunError> asAPIRunError(const base::Error& err) {
  for (std::optional<base::Error> e = err; e; e = e->cause()) {
    auto cause = e->cause();
    if (!cause || !cause->sameAs(apiRunErrorMarker()))
      continue;
    auto body = base::record::decode<runErrorBody>(e->detail());
    if (!body)
      return std::nullopt;
    return apiRunError{e->status(),  body->error, body->request_id,
                       body->reason, body->code,  body->retryable};
  }
  return std::nullopt;
}

// Only one trailing slash is removed, so a path beginning with "/" joins the base URL without a
// doubled slash.
Client::Client(Config config)
    : config_(std::move(config)), metricsSessionID_(base::newUUIDv4()),
      warn_([](std::string_view s) { base::writeStderr(s); }),
      repositoryLanguage_([] { return detectLocalRepositoryProfile().Language; }) {
  if (base::hasSuffix(config_.APIURL, "/"))
    config_.APIURL.pop_back();
}

// Clients made here have restoreMetricsSessionID run once, after construction.
std::shared_ptr<Client> NewClient(Config config) {
  auto client = std::make_shared<Client>(std::move(config));
  client->restoreMetricsSessionID();
  return client;
}

// A blank or all-space name selects "auto".
void Client::SetModel(std::string_view name) {
  std::string model = base::trimSpace(name);
  config_.Model = model.empty() ? "auto" : model;
}

// The UUID, when set, is preferred to the name; namespaceRef below follows the same rule.
std::string Client::projectRef() const {
  return config_.ProjectUUID.empty() ? config_.Project : config_.ProjectUUID;
}

std::string Client::namespaceRef() const {
  return config_.NamespaceUUID.empty() ? config_.Namespace : config_.NamespaceUUID;
}

// The URL is a plain join of base and path, so pathAndQuery must carry its own leading slash and
// encoded query. The authorization header is added only when a key is set, and applyAgentHeader
// runs last.
platform::HttpRequest Client::newRequest(std::string method, std::string_view pathAndQuery,
                                         std::optional<std::string> body,
                                         bool jsonContentType) const {
  platform::HttpRequest req;
  req.method = std::move(method);
  req.url = config_.APIURL + std::string(pathAndQuery);
  req.body = std::move(body);
  req.timeout = requestTimeout_;
  if (jsonContentType)
    req.headers.emplace_back("Content-Type", "application/json");
  if (!config_.APIKey.empty())
    req.headers.emplace_back("Authorization", "Bearer " + config_.APIKey);
  applyAgentHeader(req);
  return req;
}

// Adds nothing here.
void Client::applyAgentHeader(platform::HttpRequest&) const {}

// The bound reported is the request's timeout or the client's, replaced by the context's own bound
// when the context ended by passing its deadline and has one.
base::Error Client::waitFailure(base::Error err, const base::Context& ctx,
                                const platform::HttpRequest& req) const {
  std::chrono::nanoseconds bound = req.timeout.value_or(requestTimeout_);
  if (auto ended = ctx.err(); ended && base::is(*ended, base::ErrDeadlineExceeded())) {
    if (auto turn = ctx.bound())
      bound = *turn;
  }
  return quorvel::noAnswerWithin(std::move(err), bound, config_.APIURL,
                                 quorvel::pathUnder(config_.APIURL, req.url));
}

base::Result<platform::HttpResponse> Client::send(const base::Context& ctx,
                                                  const platform::HttpRequest& req) const {
  auto sent = platform::send(ctx, req);
  if (!sent)
    return base::fail(waitFailure(std::move(sent).error(), ctx, req));
  return sent;
}

// No warning for an absent or unparsable header, a value below 75, or NaN, which the negated
// comparison also rejects.
void Client::warnQuota(const platform::HttpResponse& response) const {
  auto value = response.header(kQuotaHeader);
  if (!value)
    return;
  auto pct = base::parseFloat(base::trimSpace(*value));
  if (!pct || !(*pct >= 75))
    return;
  warn_(quorvel::quotaWarning(*pct, platform::terminal::coloursFor(STDERR_FILENO)));
}

// The quota warning is given for error answers too, since it comes before the status is looked at.
base::Result<RunResponse> Client::doRun(const base::Context& ctx, std::string_view path,
                                        std::string body) {
  platform::HttpRequest req = newRequest("POST", path, std::move(body), true);
  TRY_ASSIGN(auto resp, send(ctx, req));
  warnQuota(resp);
  if (resp.status == 200) {
    // A 200 answer whose content type or fields are not those of a run answer fails here, before
    // decoding is tried.
    if (auto wrong = quorvel::answerWithout(config_.APIURL, path, quorvel::contentTypeOf(resp),
                                            resp.body, kRunAnswerFields))
      return base::fail(*wrong);
    TRY_ASSIGN(RunResponse out, base::record::decode<RunResponse>(resp.body));
    out.GeneratedText = sanitizeGeneratedText(out.GeneratedText);
    return out;
  }
  // Only a decoded body with a non-blank error message becomes an apiRunError; any other failure
  // answer falls through to the generic line with the judged raw body.
  if (auto parsed = base::record::decode<runErrorBody>(resp.body); parsed) {
    std::string message = base::trimSpace(parsed->error);
    if (!message.empty()) {
      return base::fail(apiRunError{resp.status, message, base::trimSpace(parsed->request_id),
                                    base::trimSpace(parsed->reason), base::trimSpace(parsed->code),
                                    parsed->retryable}
                            .toError());
    }
  }
  return base::fail(fmt::format("API error ({}): {}", resp.status, base::judgedText(resp.body)));
}

// The first non-empty of message, error and public_message, in that order, is used; when none is
// set or the body does not decode, the raw body stands in its place.
base::Error serviceAnswerError(const platform::HttpResponse& response) {
  if (auto parsed = base::record::decode<messageErrorBody>(response.body); parsed) {
    for (const std::string* s : {&parsed->message, &parsed->error, &parsed->public_message}) {
      if (!s->empty())
        return base::Error(
            fmt::format("API error ({}): {}", response.status, base::judgedText(*s)));
    }
  }
  return base::Error(
      fmt::format("API error ({}): {}", response.status, base::judgedText(response.body)));
}

base::Result<std::string> Client::handleResponse(const platform::HttpResponse& response) {
  warnQuota(response);
  // Any status below 400, redirects included, gives the body as it is.
  if (response.status < 400)
    return response.body;
  return base::fail(serviceAnswerError(response));
}

} // namespace cmd
