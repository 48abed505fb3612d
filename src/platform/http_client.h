#pragma once
// HTTP requests over libcurl. Safe to call from many threads at once.
//
// Behaves like a plain Go http.Client: follows up to 10 redirects (301/302/303 turn a POST
// into a GET, 307/308 keep method and body), but only to the same scheme, host and port: the
// key and the body never go to an address the caller did not name (see checkRedirect). Uses
// the system CA store and the proxies from the
// environment (http_proxy, https_proxy, no_proxy as curl reads them), and only speaks http and
// https. A transport failure is an Error with curl's message; when the Context ends first the
// error is the context's own (base::ErrCanceled / base::ErrDeadlineExceeded), so callers can
// test it with base::is. An answer with any status is a response, never an error. A request
// with a body is never sent twice on its own: it goes out on a connection of its own (or, with
// keepConnection, on a kept one that it may not be sent again on), and a connection dropped
// under it is its failure.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;             // sent in this order; repeated names are sent repeatedly
  std::optional<std::string> body; // nullopt: no body (POST without body sends length 0)
  // Total time limit of the exchange, on top of the Context's deadline. Running out of it
  // gives curl's time-out message; the error's chain holds base::ErrDeadlineExceeded.
  std::optional<std::chrono::milliseconds> timeout;
  // false: a redirect answer comes back as it is, for callers that check each hop themselves
  // (downloads from public hosts that may move them elsewhere).
  bool followRedirects = true;
  // A whole (not streamed) body longer than this fails the exchange with ErrBodyTooLarge in
  // its chain, so a hostile or broken server cannot fill memory. Without it every answer is
  // held to kMaxAnswerBytes (see there).
  std::optional<size_t> maxBodyBytes;
  // A request with a body goes out on a connection kept from the requests before (and kept
  // for those after) instead of one of its own: for a caller that sends many in a row. When a
  // kept connection turns out closed after a byte of the body went out, the request fails
  // instead of going out again on a new one (libcurl's own repeat needs the body rewound, which
  // is refused); one that failed before any body byte left never reached the service whole and
  // goes out once more.
  bool keepConnection = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers; // of the final answer (after redirects), in order received
  std::string body;    // whole body (empty in streaming mode when the lines went out)
  // Streaming mode: the last line handed out had no line feed (the stream broke off mid-line).
  bool unterminatedLastLine = false;

  // First value of a header, case-insensitive; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, case-insensitive, in order.
  std::vector<std::string> headerValues(std::string_view name) const;
};

// Checks what Go's http.NewRequest checks: a method made of token characters and a URL
// without control characters. send() fails the same way; callers that report "failed to
// create request" apart from transport failures ask first.
std::optional<base::Error> validateRequest(const HttpRequest& req);

// In the chain of a failure that happened after the final answer's status and headers had
// arrived (the body could not be read whole).
const base::Error& ErrBodyRead();

// The bound of every answer read without a limit of its own: a whole body, one streamed line
// and a streamed answer's whole text. Passing it ends the request with ErrAnswerTooLarge's
// message ("service answer too large (over 16 MiB)"), ErrBodyTooLarge in its chain.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// In the chain of a failure because the body passed HttpRequest::maxBodyBytes or
// kMaxAnswerBytes.
const base::Error& ErrBodyTooLarge();

// In the chain of a failure to connect because the peer refused the connection.
const base::Error& ErrConnectionRefused();

// In the chain of a failure because the request's host name could not be resolved.
const base::Error& ErrUnknownHost();

inline constexpr int kMaxRedirects = 10;

// The rule for following a redirect from `from` to `to` (both absolute): only to the same
// scheme, host and port. Otherwise the refusal, ErrRedirectRefused in its chain, whose text
// names both as service addresses (the endpoint path they share left out):
// "the service at <address> redirected to <target>; not following it (set the service
// address to <target> if you trust it)". Decided before anything is sent to `to`.
std::optional<base::Error> checkRedirect(std::string_view from, std::string_view to);

// In the chain of a redirect that send() refused to follow.
const base::Error& ErrRedirectRefused();

// In the chain of a request that kept being redirected past kMaxRedirects (a loop).
const base::Error& ErrTooManyRedirects();

// The error as the user is shown it: a refused redirect's own text, whatever wrapped it (what
// the command was doing matters less than where its request was sent), else `err` itself.
base::Error shownError(const base::Error& err);

// Sends one request and reads the whole answer.
base::Result<HttpResponse> send(const base::Context& ctx, const HttpRequest& req);

// Called for each body line, without its "\n" (and without a "\r" before it). A final line
// without newline is delivered at the end. Return false to stop the transfer (then send
// returns the response normally).
using LineHandler = std::function<bool(std::string_view line)>;

// Streaming mode (server-sent events and other line streams): when the final status is below
// 300 the body goes line by line to `onLine` as it arrives and HttpResponse::body stays empty;
// any other status is read whole into HttpResponse::body and `onLine` is not called.
base::Result<HttpResponse> sendStreaming(const base::Context& ctx, const HttpRequest& req,
                                         const LineHandler& onLine);

} // namespace platform
