/*
 * Implements the scripted HTTP server on cpp-httplib: the constructor routes six methods for every
 * path into Impl::serve, which records the request, picks an answer through answerFor, waits its
 * delay, then sends a whole or chunked body. Recorded requests, routes, the registration counter
 * and the stopping flag are guarded by Impl::mu; cv wakes waitForRequests when a request is
 * recorded and cuts pending delays and chunk loops short once the destructor sets stopping. Routes
 * come in through Impl::add, and scripted answer lists advance per route under the same lock.
 */
#include "support/fake_service.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/text.h"
#include "base/url.h"

namespace testsupport {

namespace {

// A part that queryUnescape rejects is kept exactly as it arrived rather than dropped.
std::string unescapeOrRaw(std::string_view s) {
  auto r = base::queryUnescape(s);
  return r ? *r : std::string(s);
}

enum class Kind { Exact, Prefix, Predicate };

struct Route {
  Kind kind;
  std::string method;
  std::string path; // exact path or prefix
  FakeService::Predicate pred;
  FakeService::Handler handler; // computed answers
  std::vector<Answer> answers;  // scripted answers
  size_t next = 0;              // index of the next scripted answer
  uint64_t seq = 0;             // registration order

  bool matches(const RecordedRequest& r) const {
    // Predicate routes skip the method test; their predicate alone decides.
    if (kind != Kind::Predicate && method != "*" && method != r.method)
      return false;
    switch (kind) {
    case Kind::Exact:
      return r.path == path;
    case Kind::Prefix:
      return r.path.starts_with(path);
    case Kind::Predicate:
      return pred(r);
    }
    return false;
  }
};

} // namespace

Answer Answer::json(std::string body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Only the argument order differs from json(); the default content type stays application/json
// even with an empty body.
Answer Answer::of(int status, std::string body) {
  return json(std::move(body), status);
}

Answer Answer::text(std::string body, int status) {
  Answer a = json(std::move(body), status);
  a.contentType = "text/plain; charset=utf-8";
  return a;
}

// Status stays 200 and body stays empty; serve() sends chunks instead of body whenever chunks is
// non-empty.
Answer Answer::stream(std::vector<std::string> chunks, std::chrono::milliseconds chunkDelay,
                      std::string contentType) {
  Answer a;
  a.chunks = std::move(chunks);
  a.chunkDelay = chunkDelay;
  a.contentType = std::move(contentType);
  return a;
}

Answer& Answer::header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
// The rvalue overloads keep a chain on a temporary, such as Answer::json("{}").header("a", "b"),
// an rvalue that moves into on().
Answer&& Answer::header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}
Answer& Answer::after(std::chrono::milliseconds d) & {
  delay = d;
  return *this;
}
Answer&& Answer::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

// With repeated headers the first one in arrival order wins.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalFold(k, name))
      return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return base::equalFold(kv.first, name); });
}

// Splits on '&' and then the first '='; e.g. "a=1&&b" gives ("a","1") and ("b",""), the empty
// piece being skipped.
std::vector<std::pair<std::string, std::string>> RecordedRequest::params() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q(query);
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty())
      continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(unescapeOrRaw(part), "");
    } else {
      out.emplace_back(unescapeOrRaw(part.substr(0, eq)), unescapeOrRaw(part.substr(eq + 1)));
    }
  }
  return out;
}

// Reparses the whole query on each call and returns the first pair whose decoded name matches.
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (auto& [k, v] : params()) {
    if (k == name)
      return v;
  }
  return std::nullopt;
}

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv; // new request recorded, or stopping
  bool stopping = false;
  std::vector<RecordedRequest> received;
  std::vector<Route> routes;
  uint64_t seq = 0;

  // seq grows with every add, so ties in answerFor go to the later route.
  void add(Route r) {
    std::lock_guard lk(mu);
    r.seq = ++seq;
    if (r.kind == Kind::Exact) {
      // Re-adding an exact route replaces the old one, which also restarts its answer list at the
      // first answer; prefix and predicate routes pile up instead.
      std::erase_if(routes, [&](const Route& o) {
        return o.kind == Kind::Exact && o.method == r.method && o.path == r.path;
      });
    }
    routes.push_back(std::move(r));
  }

  // Waits up to d; false when the server is stopping.
  bool stoppingNow() {
    std::lock_guard lk(mu);
    return stopping;
  }

  // Non-positive delays return at once; otherwise the wait ends early, returning false, when the
  // destructor sets stopping and notifies cv.
  bool pause(std::chrono::milliseconds d) {
    if (d <= std::chrono::milliseconds(0))
      return true;
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  Answer answerFor(const RecordedRequest& r) {
    // Exact beats prefix (longer first) beats predicate; then the most recent.
    auto key = [](const Route& x) {
      // Tuples compare left to right, so "/v1/a" exact gives (2,0,seq) and beats prefix "/v1/" at
      // (1,4,seq), which beats prefix "/v1" at (1,3,seq).
      int rank = x.kind == Kind::Exact ? 2 : x.kind == Kind::Prefix ? 1 : 0;
      size_t len = x.kind == Kind::Prefix ? x.path.size() : 0;
      return std::tuple(rank, len, x.seq);
    };
    Route* best = nullptr;
    FakeService::Handler handler;
    {
      std::lock_guard lk(mu);
      for (auto& route : routes) {
        if (route.matches(r) && (!best || key(route) > key(*best)))
          best = &route;
      }
      if (!best)
        return Answer::json(R"({"error":"not found"})", 404);
      if (!best->handler) {
        // With three answers the requests get indices 0, 1, 2, 2, 2…: next stops at size() and the
        // index is clamped to the last.
        const Answer& a = best->answers[std::min(best->next, best->answers.size() - 1)];
        if (best->next < best->answers.size())
          ++best->next;
        // The copy is made while mu is held, so a concurrent reset() or add() cannot pull the
        // answer away.
        return a;
      }
      // Copying the handler keeps it alive even if reset() clears the route while it runs.
      handler = best->handler;
    }
    return handler(r); // outside the lock: handlers may call back into the service
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos)
      r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these for its own bookkeeping; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    {
      std::lock_guard lk(mu);
      received.push_back(r);
    }
    // Wakes waitForRequests; notified after the lock is released.
    cv.notify_all();

    Answer a = answerFor(r);
    // A false pause means the service is shutting down, so a bare 503 goes out instead of the
    // scripted answer.
    if (!pause(a.delay)) {
      res.status = 503;
      return;
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers)
      res.set_header(k, v);
    if (a.chunks.empty()) {
      // Answer::of(403) still sets content because its content type defaults to application/json;
      // only an empty body with an empty type sends nothing.
      if (!a.body.empty() || !a.contentType.empty())
        res.set_content(a.body, a.contentType);
      return;
    }
    // Held by shared_ptr so copies of the provider share the pieces rather than copying them.
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(a.chunks));
    auto delay = a.chunkDelay;
    bool breakOff = a.breakOff;
    bool endless = a.endless;
    res.set_chunked_content_provider(
        a.contentType, [this, chunks, delay, breakOff, endless](size_t, httplib::DataSink& sink) {
          // The pieces go out at least once; endless repeats them until a pause fails, stopping is
          // seen or the client stops accepting writes.
          do {
            for (const auto& c : *chunks) {
              if (!pause(delay) || stoppingNow())
                return false;
              if (!sink.write(c.data(), c.size()))
                return false;
            }
          } while (endless);
          if (breakOff)
            return false; // the library then closes the connection mid-body
          sink.done();
          return true;
        });
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // Up to 32 workers, so slow or streaming answers do not queue other requests behind them.
  im->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One request per connection: an idle keep-alive connection would hold a worker (and the
  // destructor) for the whole keep-alive time-out.
  im->server.set_keep_alive_max_count(1);
  // Capturing the raw Impl pointer holds because the server lives inside Impl and is stopped in
  // the destructor.
  auto h = [im](const httplib::Request& req, httplib::Response& res) { im->serve(req, res); };
  const std::string all = ".*";
  im->server.Get(all, h);
  im->server.Post(all, h);
  im->server.Put(all, h);
  im->server.Patch(all, h);
  im->server.Delete(all, h);
  im->server.Options(all, h);
  int listenFd = -1;
  // Records the descriptor the library creates while binding so the backlog can be raised below;
  // the default options are still applied.
  im->server.set_socket_options([&listenFd](int sock) {
    httplib::default_socket_options(sock);
    listenFd = sock;
  });
  im->port = im->server.bind_to_any_port("127.0.0.1");
  if (im->port <= 0)
    throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  // The library listens with a backlog of 5; a burst of concurrent connects would then lose
  // SYNs and wait a second for the retransmission.
  if (listenFd >= 0)
    ::listen(listenFd, 512);
  // listen_after_bind blocks, so it runs on its own thread; the wait below returns only once the
  // accept loop is running.
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  while (!im->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping is set and cv notified before server.stop(), so workers in pause() or a chunk loop
// return instead of holding up the join.
FakeService::~FakeService() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable())
    impl_->thread.join();
}

std::string FakeService::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}
int FakeService::port() const {
  return impl_->port;
}

FakeService& FakeService::on(std::string method, std::string path, Answer answer) {
  return on(std::move(method), std::move(path), std::vector<Answer>{std::move(answer)});
}
FakeService& FakeService::on(std::string method, std::string path, std::vector<Answer> answers) {
  if (answers.empty())
    throw std::invalid_argument("fake service: no answers");
  // No predicate and no handler, so answerFor uses the scripted list.
  impl_->add(Route{Kind::Exact, std::move(method), std::move(path), {}, {}, std::move(answers)});
  return *this;
}
FakeService& FakeService::onPrefix(std::string method, std::string prefix, Answer answer) {
  return onPrefix(std::move(method), std::move(prefix), std::vector<Answer>{std::move(answer)});
}
FakeService& FakeService::onPrefix(std::string method, std::string prefix,
                                   std::vector<Answer> answers) {
  if (answers.empty())
    throw std::invalid_argument("fake service: no answers");
  impl_->add(Route{Kind::Prefix, std::move(method), std::move(prefix), {}, {}, std::move(answers)});
  return *this;
}
FakeService& FakeService::onMatch(Predicate pred, Answer answer) {
  return onMatch(std::move(pred), std::vector<Answer>{std::move(answer)});
}
FakeService& FakeService::onMatch(Predicate pred, std::vector<Answer> answers) {
  if (answers.empty())
    throw std::invalid_argument("fake service: no answers");
  // Predicate routes carry method "*" and no path; matches() consults only pred.
  impl_->add(Route{Kind::Predicate, "*", "", std::move(pred), {}, std::move(answers)});
  return *this;
}
FakeService& FakeService::handle(std::string method, std::string path, Handler handler) {
  // An empty answer list is fine here because answerFor calls the handler instead.
  impl_->add(Route{Kind::Exact, std::move(method), std::move(path), {}, std::move(handler), {}});
  return *this;
}
FakeService& FakeService::handlePrefix(std::string method, std::string prefix, Handler handler) {
  impl_->add(Route{Kind::Prefix, std::move(method), std::move(prefix), {}, std::move(handler), {}});
  return *this;
}
FakeService& FakeService::handleMatch(Predicate pred, Handler handler) {
  impl_->add(Route{Kind::Predicate, "*", "", std::move(pred), std::move(handler), {}});
  return *this;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

// The path is compared whole and without the query; "*" accepts any method.
std::vector<RecordedRequest> FakeService::requestsTo(std::string_view method,
                                                     std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->received) {
    if ((method == "*" || r.method == method) && r.path == path)
      out.push_back(r);
  }
  return out;
}

size_t FakeService::requestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received.size();
}

bool FakeService::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // The count is checked before waiting and after every notify, so requests already received count
  // immediately.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->received.size() >= n; });
}

void FakeService::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->received.clear();
}

// seq is not reset, so routes added afterwards still order after any added earlier.
void FakeService::reset() {
  std::lock_guard lk(impl_->mu);
  impl_->received.clear();
  impl_->routes.clear();
}

} // namespace testsupport
