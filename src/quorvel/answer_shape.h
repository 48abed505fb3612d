#pragma once
// An answer that came with a success status is judged before it is believed: a web page (the
// address names a web application or a sign-in page, not the API) or JSON without the fields
// its reader uses is an error that says what came, never an empty result.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http_client.h"

namespace quorvel {

// The answer's Content-Type, trimmed; "no content type" when it has none.
std::string contentTypeOf(const platform::HttpResponse& resp);

// A web application, or a proxy's or captive portal's sign-in page, answers with a page.
bool webPage(std::string_view contentType, std::string_view body);
bool webPage(const platform::HttpResponse& resp);

// What a 200 answer that should have been a JSON object is instead, for messages: "a web page",
// "an empty body", "JSON of another shape" or "text that is not JSON".
std::string unexpectedAnswerKind(const platform::HttpResponse& resp);

// Nothing when `body` is a JSON object with at least one of `anyOf` (a member named so in any
// letter case, as the answer's decoding reads it, that is not null). Otherwise, for a web page
// or other text, "<address> answered <path> with <kind> (<type>): is <address> the service's
// API address?" (without the type when `contentType` is empty: the caller does not have it);
// for JSON, "<address> answered <path> without <the first of anyOf>".
std::optional<base::Error> answerWithout(std::string_view address, std::string_view path,
                                         std::string_view contentType, std::string_view body,
                                         std::span<const std::string_view> anyOf);
inline std::optional<base::Error> answerWithout(std::string_view address, std::string_view path,
                                                std::string_view contentType, std::string_view body,
                                                std::initializer_list<std::string_view> anyOf) {
  return answerWithout(address, path, contentType, body,
                       std::span<const std::string_view>(anyOf.begin(), anyOf.size()));
}

// A request that ended because a bound on its wait ran out (base::ErrDeadlineExceeded in its
// chain: curl's own time-out or the context's deadline) says so in the user's words: "no answer
// from the service within <bound> (<address>, <path>)", the bound in seconds ("120 s", "0.3 s"),
// the deadline still in the chain. Any other failure comes back as it is.
base::Error noAnswerWithin(base::Error err, std::chrono::nanoseconds bound,
                           std::string_view address, std::string_view path);
// The same for the outcome of a request: an answer passes as it is.
template <class T>
base::Result<T> noAnswerWithin(base::Result<T> sent, std::chrono::nanoseconds bound,
                               std::string_view address, std::string_view path) {
  if (!sent)
    return base::fail(noAnswerWithin(std::move(sent).error(), bound, address, path));
  return sent;
}

// The path of `url`, an address of the service at `address`, without its query: what the
// messages above name.
std::string_view pathUnder(std::string_view address, std::string_view url);

// Nothing when `body` is JSON (of any shape); otherwise what answerWithout says of a web page or
// other text. For answers whose JSON may hold nothing the reader needs.
std::optional<base::Error> answerNotJSON(std::string_view address, std::string_view path,
                                         std::string_view contentType, std::string_view body);

} // namespace quorvel
