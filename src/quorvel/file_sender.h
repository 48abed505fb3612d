#pragma once
// The one way repository files go to the service (POST /v1/knowledge/sync): the files in
// batches, each request tried again as the caller's policy says, and after every batch the
// service accepted the caller's own bookkeeping (sync's checkpoint, the watcher's record, or
// nothing). Which files may leave the machine at all is the upload rule's decision
// (project/upload_rule.h), taken by the caller before a file is handed over.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"
#include "quorvel/knowledge_sync.h"
#include "quorvel/records.h"

namespace quorvel {

// When a request of a batch is tried again. The waits end early when the context ends.
struct RetryPolicy {
  int attempts = 1; // requests per batch at most
  // The wait after the service could not be reached.
  std::chrono::seconds afterTransportFailure{2};
  // Whether an answer of 429 is waited out: its Retry-After seconds (five minutes at most),
  // else 2, 4, 8, 16, 32 s; after the last attempt it fails as "server returned 429 (Too Many
  // Requests) after N retries". Without it a 429 is an answer like any other.
  bool waitOutRateLimit = false;
  std::function<void(std::chrono::seconds wait)> onRateLimit; // told before each such wait
  // Told before each new attempt after one that got no answer: its cause, and the number of the
  // attempt about to be made (2 for the first retry) of `attempts`.
  std::function<void(const base::Error& cause, int attempt, int attempts)> onNoAnswer;
  std::shared_ptr<base::Clock> clock; // null: the context's own waits
};

struct FileUpload {
  std::string url; // where the batches go
  platform::HttpHeaders headers;
  std::string projectID;
  std::string namespaceID;
  std::string repositoryID;
  KnowledgeSyncLayout layout;
  std::optional<std::chrono::milliseconds> timeout; // of each request
  // The batches go out on one kept connection (platform::HttpRequest::keepConnection).
  bool keepConnection = false;
  RetryPolicy retry;
  // What an answer means; by default one of 400 and above fails as "server returned status N".
  // An answer the judge lets pass counts only when its body is a sync result (a JSON object with
  // a "results" list): a web page or a proxy's sign-in page answered with 200 is no upload.
  std::function<base::Result<void>(const platform::HttpResponse&)> judge;
  // Prefixes of the errors of a request that could not be made or not be sent (empty: none).
  std::string invalidRequestWrap;
  std::string transportFailureWrap;
  // Replaces the HTTP exchange for a client that sends with its own pipeline (headers, error
  // answers, waits); gives the answer's body.
  std::function<base::Result<std::string>(const base::Context&, const nlohmann::ordered_json&)>
      transport;
};

class FileSender {
public:
  explicit FileSender(FileUpload upload);

  // Fills `batch` (given empty) with at most `max` files; false when no batch is left. A batch
  // may stay empty: it is sent as it is.
  using NextBatch = std::function<bool(size_t max, std::vector<File>& batch)>;
  // Told of every batch the service accepted, before the next one is built.
  using Accepted = std::function<void(const std::vector<File>& batch)>;

  // One request with the policy's retries; the answer's body.
  base::Result<std::string> sendBatch(const base::Context& ctx, const List<File>& files) const;
  // Batches of at most `batchSize` files drawn from `next` until it has none; the first batch
  // that fails ends the upload with its error.
  base::Result<void> sendAll(const base::Context& ctx, size_t batchSize, const NextBatch& next,
                             const Accepted& accepted = {}) const;

private:
  FileUpload upload_;
};

} // namespace quorvel
