#include "quorvel/answer_shape.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/text.h"
#include "base/url.h"

namespace quorvel {

std::string contentTypeOf(const platform::HttpResponse& resp) {
  const auto type = resp.header("Content-Type");
  const std::string t = type ? base::trimSpace(*type) : "";
  return t.empty() ? "no content type" : t;
}

bool webPage(std::string_view contentType, std::string_view body) {
  const std::string start = base::trimSpace(body.substr(0, 512));
  return base::contains(base::toLower(contentType), "html") || start.starts_with("<");
}

bool webPage(const platform::HttpResponse& resp) {
  return webPage(contentTypeOf(resp), resp.body);
}

namespace {

std::string kindOf(std::string_view contentType, std::string_view body) {
  if (base::trimSpace(body).empty())
    return "an empty body";
  if (webPage(contentType, body))
    return "a web page";
  if (nlohmann::json::accept(body))
    return "JSON of another shape";
  return "text that is not JSON";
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
  if (parsed && parsed->is_object()) {
    for (std::string_view field : anyOf) {
      // A null field holds nothing: read as present it would print blanks as a result.
      if (auto it = parsed->find(field); it != parsed->end() && !it->is_null())
        return std::nullopt;
    }
  }
  const std::string shown = base::withoutUserInfo(address);
  if (parsed) {
    return base::Error(fmt::format("{} answered {} without {}", shown, path,
                                   anyOf.empty() ? "its fields" : anyOf.front()));
  }
  const std::string type = base::trimSpace(contentType);
  return base::Error(fmt::format("{} answered {} with {}{}: is {} the service's API address?",
                                 shown, path, kindOf(contentType, body),
                                 type.empty() ? "" : " (" + type + ")", shown));
}

} // namespace quorvel
