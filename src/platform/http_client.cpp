#include "platform/http_client.h"

// Types and constants only: the functions come from dlopen (see loadCurl).
#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "platform/curl_library.h"
#include "platform/http_syntax.h"

namespace platform {

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl is opened on first use rather than linked: it drags in some twenty-five libraries
// (TLS stacks, Kerberos, LDAP...) whose loading and initialisation would otherwise be paid
// by every start of the program, including the many that never send a request.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  // Variadic in the library; called through pointers of the same type.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

std::string dlError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// Opens `soname` and resolves every function the client calls. The library stays loaded for
// the life of the process once it resolved; a partial one is closed again.
base::Result<std::unique_ptr<CurlApi>> loadCurl(const char* soname) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h)
    return base::fail("failed to load libcurl: " + dlError());
  auto api = std::make_unique<CurlApi>();
  std::string missing;
  auto resolve = [&]<class F>(F& fn, const char* name) {
    if (!missing.empty())
      return;
    dlerror(); // clear a stale message
    void* p = dlsym(h, name);
    if (!p)
      missing = dlError();
    fn = reinterpret_cast<F>(p);
  };
  resolve(api->global_init, "curl_global_init");
  resolve(api->easy_init, "curl_easy_init");
  resolve(api->easy_setopt, "curl_easy_setopt");
  resolve(api->easy_getinfo, "curl_easy_getinfo");
  resolve(api->easy_reset, "curl_easy_reset");
  resolve(api->easy_cleanup, "curl_easy_cleanup");
  resolve(api->easy_strerror, "curl_easy_strerror");
  resolve(api->slist_append, "curl_slist_append");
  resolve(api->slist_free_all, "curl_slist_free_all");
  resolve(api->multi_init, "curl_multi_init");
  resolve(api->multi_cleanup, "curl_multi_cleanup");
  resolve(api->multi_add_handle, "curl_multi_add_handle");
  resolve(api->multi_remove_handle, "curl_multi_remove_handle");
  resolve(api->multi_perform, "curl_multi_perform");
  resolve(api->multi_poll, "curl_multi_poll");
  resolve(api->multi_info_read, "curl_multi_info_read");
  resolve(api->multi_strerror, "curl_multi_strerror");
  if (!missing.empty()) {
    dlclose(h);
    return base::fail("failed to load libcurl: " + missing);
  }
  return api;
}

constexpr const char* tooLargeMessage = "service answer too large (over 16 MiB)";
static_assert(kMaxAnswerBytes == 16u << 20, "tooLargeMessage names the bound");

// Set once by loadOnce(); every use of it comes after that call returned it.
const CurlApi* curl = nullptr;

// Loads and initialises libcurl the first time; the same outcome every time after.
std::optional<base::Error> loadOnce() {
  static std::once_flag once;
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    auto api = loadCurl("libcurl.so.4");
    if (!api) {
      failure = api.error();
      return;
    }
    (*api)->global_init(CURL_GLOBAL_DEFAULT);
    curl = api->release(); // kept for the life of the process, like the library
  });
  return failure;
}

// A multi handle owns the connection cache, so an easy handle stays paired with its multi:
// pooling the pairs keeps connection reuse across requests and threads.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy)
      curl->easy_cleanup(easy);
    if (multi)
      curl->multi_cleanup(multi);
  }
};

class HandlePool {
public:
  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi = curl->multi_init();
    h->easy = curl->easy_init();
    if (!h->multi || !h->easy)
      return nullptr;
    return h;
  }
  void give(std::unique_ptr<Handle> h) {
    curl->easy_reset(h->easy);
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdle)
      idle_.push_back(std::move(h));
  }

private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

HandlePool& pool() {
  static auto* p = new HandlePool(); // never destroyed: threads may still use it at exit
  return *p;
}

struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* easy = nullptr;
  HttpResponse resp;
  bool headersDone = false; // the final answer's header block has ended
  // Streaming.
  const LineHandler* onLine = nullptr;
  bool decided = false; // whether to stream is settled at the first body bytes
  bool streamBody = false;
  bool stoppedByCaller = false;
  std::string pending;      // partial line
  size_t streamedBytes = 0; // every body byte handed to the line reader so far
  std::optional<size_t> maxBody;
  bool tooLarge = false;
  // The part of a kept connection's request body not yet handed to libcurl.
  std::string_view upload;
};

size_t onRead(char* buffer, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = std::min(size * nitems, t->upload.size());
  std::memcpy(buffer, t->upload.data(), n);
  t->upload.remove_prefix(n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (redirect hop, 100 Continue, proxy CONNECT): forget the earlier headers.
    t->resp.headers.clear();
    t->headersDone = false;
    return n;
  }
  std::string_view trimmed = trimOWS(line);
  if (trimmed.empty()) {
    // The end of a header block: the final answer's unless it is informational.
    long status = 0;
    curl->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->headersDone = status >= 200;
    return n;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos)
    return n;
  t->resp.headers.emplace_back(std::string(trimOWS(trimmed.substr(0, colon))),
                               std::string(trimOWS(trimmed.substr(colon + 1))));
  return n;
}

// Hands out the complete lines in t->pending; false when the caller asked to stop.
bool deliverLines(Transfer* t) {
  size_t start = 0;
  for (;;) {
    size_t nl = t->pending.find('\n', start);
    if (nl == std::string::npos)
      break;
    std::string_view line(t->pending.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    start = nl + 1;
    if (!(*t->onLine)(line)) {
      t->pending.clear();
      return false;
    }
  }
  t->pending.erase(0, start);
  return true;
}

size_t onWrite(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  if (t->onLine && !t->decided) {
    // First body bytes of the answer (a redirect's body is read whole, never streamed).
    long status = 0;
    curl->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->streamBody = status < 300;
    t->decided = true;
  }
  if (!t->streamBody) {
    if (t->resp.body.size() + n > t->maxBody.value_or(kMaxAnswerBytes)) {
      t->tooLarge = true;
      return 0; // makes curl stop with CURLE_WRITE_ERROR
    }
    t->resp.body.append(data, n);
    return n;
  }
  // A line is never longer than the whole answer, so one count bounds both.
  t->streamedBytes += n;
  if (t->streamedBytes > kMaxAnswerBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->pending.append(data, n);
  if (!deliverLines(t)) {
    t->stoppedByCaller = true;
    return 0; // makes curl stop with CURLE_WRITE_ERROR
  }
  return n;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  return t->ctx->done() ? 1 : 0;
}

// Sockets are close-on-exec from birth: a command started on another thread meanwhile must
// not inherit a connection to the service.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl->slist_free_all(list); }
  void add(const std::string& line) { list = curl->slist_append(list, line.c_str()); }
};

bool hasHeader(const HttpHeaders& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return base::equalFold(kv.first, name); });
}

// One exchange of a request: its own address and method, and whether it carries the body
// (a redirect hop may turn a POST into a bodiless GET).
struct Hop {
  std::string url;
  std::string method;
  bool withBody = true;
};

// Sends one hop and never follows its redirect; a redirect answer's resolved target goes to
// `redirectTo`.
base::Result<HttpResponse> performHop(const base::Context& ctx, const HttpRequest& req,
                                      const Hop& hop, const LineHandler* onLine,
                                      std::string& redirectTo) {
  if (auto e = ctx.err())
    return std::unexpected(*e);

  auto handle = pool().take();
  if (!handle)
    return base::fail("failed to initialise libcurl");
  CURL* easy = handle->easy;

  Transfer t;
  t.ctx = &ctx;
  t.easy = easy;
  t.onLine = onLine;
  t.maxBody = req.maxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  SList headers;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Go sends no Content-Type of its own and never waits for 100 Continue.
  const std::string* body = hop.withBody && req.body ? &*req.body : nullptr;
  const bool sendsBody = body || hop.method == "POST";
  if (sendsBody && !hasHeader(req.headers, "Content-Type"))
    headers.add("Content-Type:");
  if (!hasHeader(req.headers, "Expect"))
    headers.add("Expect:");

  curl->easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by send() itself, hop by hop, after checking where they lead.
  curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (!hasHeader(req.headers, "Accept-Encoding")) {
    curl->easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  }

  const std::string& m = hop.method;
  if (m == "GET" && !body) {
    curl->easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl->easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    // CURLOPT_POST (not a custom method) so that 301/302/303 turn it into a GET like Go.
    curl->easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (sendsBody) {
    curl_off_t size = body ? static_cast<curl_off_t>(body->size()) : 0;
    curl->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    // On a reused connection that turns out to be closed, libcurl sends the request again on
    // a new one, so an upload could reach the service twice; repeating it is for callers that
    // mean to.
    if (req.keepConnection) {
      // The body is handed out by a reader without a way back: libcurl's repeat after a byte
      // of it went out needs a rewind, which fails the request instead.
      t.upload = body ? std::string_view(*body) : std::string_view();
      curl->easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
      curl->easy_setopt(easy, CURLOPT_READDATA, &t);
    } else {
      // A connection of its own (each redirect hop too), where a drop is this request's failure.
      curl->easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
      curl->easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl->easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
  }
  curl->easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl->easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl->easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl->easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl->easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  // The tighter of the request's own limit and the context's deadline.
  std::optional<std::chrono::milliseconds> limit = req.timeout;
  bool ownLimitTighter = req.timeout.has_value();
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - base::Context::Clock::now());
    if (left <= std::chrono::milliseconds(0))
      left = std::chrono::milliseconds(1);
    if (!limit || left < *limit) {
      limit = left;
      ownLimitTighter = false;
    }
  }
  if (limit)
    curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));

  // Drive the transfer through the multi interface so a cancelled context is noticed within
  // a few milliseconds instead of at curl's next progress tick.
  CURLM* multi = handle->multi;
  curl->multi_add_handle(multi, easy);
  CURLcode code = CURLE_OK;
  bool finished = false;
  bool ctxEnded = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl->multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      curl->multi_remove_handle(multi, easy);
      pool().give(std::move(handle));
      return base::fail(curl->multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl->multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0)
      break;
    if (ctx.done()) {
      ctxEnded = true;
      break;
    }
    curl->multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  long status = 0;
  curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long osErrno = 0;
  curl->easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  const char* location = nullptr;
  curl->easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  redirectTo = location ? location : "";
  curl->multi_remove_handle(multi, easy);
  pool().give(std::move(handle));

  if (ctxEnded || (code != CURLE_OK && ctx.done())) {
    if (auto e = ctx.err())
      return std::unexpected(*e);
  }
  // curl's timer may fire a hair before the context's clock reaches the deadline it came from.
  // Waiting out that hair keeps the caller's view whole: an error that says the deadline passed
  // comes with a context that says so too.
  if (code == CURLE_OPERATION_TIMEDOUT && limit && !ownLimitTighter) {
    if (auto dl = ctx.deadline())
      std::this_thread::sleep_until(*dl);
    return std::unexpected(base::ErrDeadlineExceeded());
  }
  if (t.stoppedByCaller)
    code = CURLE_OK;
  if (t.tooLarge) {
    if (!t.maxBody || t.streamBody)
      return std::unexpected(base::Error(tooLargeMessage, ErrBodyTooLarge()));
    return std::unexpected(base::Error(
        "response body larger than " + std::to_string(*t.maxBody) + " bytes", ErrBodyTooLarge()));
  }
  if (code != CURLE_OK) {
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl->easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT && ownLimitTighter) {
      return std::unexpected(base::Error(msg, base::ErrDeadlineExceeded()));
    }
    if (t.headersDone)
      return std::unexpected(base::Error(msg, ErrBodyRead()));
    if (const base::Error* kind = detail::transportFailureKind(code, osErrno))
      return std::unexpected(base::Error(msg, *kind));
    return base::fail(msg);
  }
  t.resp.status = static_cast<int>(status);
  if (t.streamBody && !t.stoppedByCaller && !t.pending.empty()) {
    std::string_view last(t.pending);
    if (last.back() == '\r')
      last.remove_suffix(1);
    t.resp.unterminatedLastLine = true;
    (*t.onLine)(last);
  }
  return std::move(t.resp);
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme, host (case-folded) and port (the scheme's default when absent) of an address.
std::optional<std::string> origin(std::string_view url) {
  auto parts = base::parseURL(url);
  if (!parts || parts->scheme.empty() || parts->host.empty())
    return std::nullopt;
  std::string port = parts->port;
  if (port.empty())
    port = parts->scheme == "https" ? "443" : parts->scheme == "http" ? "80" : "";
  return parts->scheme + "://" + base::toLower(parts->host) + ":" + port;
}

// An address without its query and fragment, split at its path: ("https://h:1", "/a/b").
std::pair<std::string, std::string> splitAddress(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t schemeEnd = url.find("://");
  const size_t pathStart = url.find('/', schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3);
  if (pathStart == std::string_view::npos)
    return {std::string(url), ""};
  return {std::string(url.substr(0, pathStart)), std::string(url.substr(pathStart))};
}

// The two addresses as a user would set the service address: the request's path that both
// share at their end is the endpoint, not part of the address. When they share none, the
// request's scheme, host and port, and the whole target (without its query).
std::pair<std::string, std::string> serviceAddresses(std::string_view from, std::string_view to) {
  auto [fromOrigin, fromPath] = splitAddress(from);
  auto [toOrigin, toPath] = splitAddress(to);
  const std::string wholeTarget = toOrigin + toPath;
  const size_t before = fromPath.size();
  while (!fromPath.empty() && !toPath.empty()) {
    const size_t a = fromPath.rfind('/');
    const size_t b = toPath.rfind('/');
    if (fromPath.substr(a) != toPath.substr(b))
      break;
    fromPath.resize(a);
    toPath.resize(b);
  }
  if (fromPath.size() == before)
    return {fromOrigin, wholeTarget};
  return {fromOrigin + fromPath, toOrigin + toPath};
}

base::Result<HttpResponse> perform(const base::Context& ctx, const HttpRequest& req,
                                   const LineHandler* onLine) {
  if (auto bad = validateRequest(req))
    return std::unexpected(*bad);
  if (auto e = loadOnce())
    return std::unexpected(*e);
  Hop hop{req.url, req.method, true};
  for (int redirects = 0;; ++redirects) {
    std::string next;
    TRY_ASSIGN(HttpResponse resp, performHop(ctx, req, hop, onLine, next));
    if (!req.followRedirects || !isFollowedRedirect(resp.status) || next.empty())
      return resp;
    if (redirects == kMaxRedirects)
      return base::fail(base::Error("stopped after " + std::to_string(kMaxRedirects) + " redirects",
                                    ErrTooManyRedirects()));
    if (auto refused = checkRedirect(hop.url, next))
      return std::unexpected(*refused);
    // As Go does: 301, 302 and 303 turn a POST (303: anything but HEAD) into a bodiless GET;
    // 307 and 308 repeat the request as it was.
    if ((resp.status == 303 && hop.method != "HEAD") ||
        ((resp.status == 301 || resp.status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.withBody = false;
    }
    hop.url = std::move(next);
  }
}

} // namespace

std::optional<base::Error> checkRedirect(std::string_view from, std::string_view to) {
  const auto a = origin(from);
  const auto b = origin(to);
  if (a && b && *a == *b)
    return std::nullopt;
  // Named without user information: the message is shown.
  auto [address, target] = serviceAddresses(base::withoutUserInfo(from), base::withoutUserInfo(to));
  return base::Error("the service at " + address + " redirected to " + target +
                         "; not following it (set the service address to " + target +
                         " if you trust it)",
                     ErrRedirectRefused());
}

const base::Error& ErrTooManyRedirects() {
  static const base::Error e = base::Error::sentinel("too many redirects");
  return e;
}

const base::Error& ErrRedirectRefused() {
  static const base::Error e = base::Error::sentinel("redirect refused");
  return e;
}

base::Error shownError(const base::Error& err) {
  for (std::optional<base::Error> e = err; e; e = e->cause()) {
    auto cause = e->cause();
    if (cause && cause->sameAs(ErrRedirectRefused()))
      return *e;
  }
  return err;
}

std::optional<base::Error> detail::probeCurlLibrary(const char* soname) {
  auto api = loadCurl(soname);
  if (!api)
    return api.error();
  return std::nullopt; // a library that resolved stays loaded, as it would for requests
}

std::optional<base::Error> validateRequest(const HttpRequest& req) {
  if (!httpsyntax::isToken(req.method)) {
    return base::Error("net/http: invalid method " + base::goQuote(req.method));
  }
  auto control = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
  if (std::any_of(req.url.begin(), req.url.end(), control)) {
    return base::Error("parse " + base::goQuote(base::withoutUserInfo(req.url)) +
                       ": net/url: invalid control character in URL");
  }
  // A line break in a header would let the value add headers of its own; refuse the request.
  for (const auto& [name, value] : req.headers) {
    if (!httpsyntax::isToken(name))
      return base::Error("net/http: invalid header field name " + base::goQuote(name));
    if (std::any_of(value.begin(), value.end(), [&](char c) { return c != '\t' && control(c); }))
      return base::Error("net/http: invalid header field value for " + base::goQuote(name));
  }
  return std::nullopt;
}

const base::Error* detail::transportFailureKind(int curlCode, long osErrno) {
  if (curlCode == CURLE_COULDNT_RESOLVE_HOST)
    return &ErrUnknownHost();
  if (curlCode == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED)
    return &ErrConnectionRefused();
  return nullptr;
}

const base::Error& ErrConnectionRefused() {
  static const base::Error e = base::Error::sentinel("connection refused");
  return e;
}

const base::Error& ErrUnknownHost() {
  static const base::Error e = base::Error::sentinel("no such host");
  return e;
}

const base::Error& ErrBodyRead() {
  static const base::Error e = base::Error::sentinel("error reading the response body");
  return e;
}

const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::Error::sentinel("response body too large");
  return e;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return httpsyntax::firstHeader(headers, name);
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (base::equalFold(k, name))
      out.push_back(v);
  }
  return out;
}

base::Result<HttpResponse> send(const base::Context& ctx, const HttpRequest& req) {
  return perform(ctx, req, nullptr);
}

base::Result<HttpResponse> sendStreaming(const base::Context& ctx, const HttpRequest& req,
                                         const LineHandler& onLine) {
  return perform(ctx, req, &onLine);
}

} // namespace platform
