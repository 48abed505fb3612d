/*
 * Builds the errors a client reports when a service's answer is not the one it expects. kindOf
 * tells apart an empty body, a web page, JSON of another shape and text that is not JSON, and
 * notJSON names the address (its user info removed), the path and the content type. answerWithout
 * and answerNotJSON parse the body as the answer itself is parsed and give nullopt when it fits.
 * noAnswerWithin rewrites a deadline error with its bound in seconds.
 */
#include "quorvel/answer_shape.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/gojson.h"
#include "base/text.h"
#include "base/url.h"

namespace quorvel {

// A missing or blank header reads as "no content type", so a message never shows an empty type.
std::string contentTypeOf(const platform::HttpResponse& resp) {
  const auto type = resp.header("Content-Type");
  const std::string t = type ? base::trimSpace(*type) : "";
  return t.empty() ? "no content type" : t;
}

// A content type mentioning html in any case counts as a web page. So does a body whose first 512
// bytes, trimmed, begin with "<", even when it is served under another type.
bool webPage(std::string_view contentType, std::string_view body) {
  const std::string start = base::trimSpace(body.substr(0, 512));
  return base::contains(base::toLower(contentType), "html") || start.starts_with("<");
}

bool webPage(const platform::HttpResponse& resp) {
  return webPage(contentTypeOf(resp), resp.body);
}

namespace {

// The order matters: a blank body is named before the page test, and a page before the strict JSON
// test.
std::string kindOf(std::string_view contentType, std::string_view body) {
  if (base::trimSpace(body).empty())
    return "an empty body";
  if (webPage(contentType, body))
    return "a web page";
  if (nlohmann::json::accept(body))
    return "JSON of another shape";
  return "text that is not JSON";
}

base::Error notJSON(std::string_view address, std::string_view path, std::string_view contentType,
                    std::string_view body) {
  const std::string type = base::trimSpace(contentType);
  const std::string shown = base::withoutUserInfo(address);
  return base::Error(fmt::format("{} answered {} with {}{}: is {} the service's API address?",
                                 shown, path, kindOf(contentType, body),
                                 type.empty() ? "" : " (" + type + ")", shown));
}

} // namespace

std::string unexpectedAnswerKind(const platform::HttpResponse& resp) {
  return kindOf(contentTypeOf(resp), resp.body);
}

std::optional<base::Error> answerWithout(std::string_view address, std::string_view path,
                                         std::string_view contentType, std::string_view body,
                                         std::span<const std::string_view> anyOf) {
  // Read as the answer itself is read (Go's rules: a lone surrogate escape is no error).
  const auto parsed = base::gojson::parse(body);
  if (!parsed)
    return notJSON(address, path, contentType, body);
  // Only an object can hold a wanted field; an array or a scalar falls through to the error naming
  // the first wanted field. Keys match ignoring case.
  if (parsed->is_object()) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      // A null field holds nothing: read as present it would print blanks as a result.
      if (it->is_null())
        continue;
      for (std::string_view field : anyOf) {
        if (base::equalFold(it.key(), field))
          return std::nullopt;
      }
    }
  }
  return base::Error(fmt::format("{} answered {} without {}", base::withoutUserInfo(address), path,
                                 anyOf.empty() ? "its fields" : anyOf.front()));
}

base::Error noAnswerWithin(base::Error err, std::chrono::nanoseconds bound,
                           std::string_view address, std::string_view path) {
  // Any error other than a passed deadline comes back unchanged; otherwise the original is passed
  // along with the new message.
  if (!base::is(err, base::ErrDeadlineExceeded()))
    return err;
  // A bound of 2.5 s gives 2500 ms and "2.500", trimmed to "2.5"; a bound of 3 s gives "3.000",
  // then "3.", then "3".
  const auto ms = std::chrono::round<std::chrono::milliseconds>(bound).count();
  std::string seconds = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (seconds.back() == '0')
    seconds.pop_back();
  if (seconds.back() == '.')
    seconds.pop_back();
  return base::Error(fmt::format("no answer from the service within {} s ({}, {})", seconds,
                                 base::withoutUserInfo(address), path),
                     err);
}

std::string_view pathUnder(std::string_view address, std::string_view url) {
  if (url.starts_with(address))
    url.remove_prefix(address.size());
  return url.substr(0, url.find('?'));
}

std::optional<base::Error> answerNotJSON(std::string_view address, std::string_view path,
                                         std::string_view contentType, std::string_view body) {
  if (base::gojson::parse(body))
    return std::nullopt;
  return notJSON(address, path, contentType, body);
}

} // namespace quorvel
