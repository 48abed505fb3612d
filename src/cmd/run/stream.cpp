// The streamed run: the same composition as a plain run, the answer read as server-sent
// events, and the turn appended to the conversation file at the regular end.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/text.h"
#include "cmd/run/budgets.h"
#include "cmd/run/client.h"
#include "cmd/run/generated_text.h"
#include "quorvel/answer_shape.h"

namespace cmd {
namespace {

// Reads the event stream line by line: an "event: " line names an event, the next line is its
// data. Lines are handled one behind the stream, so that a final line without its line feed
// (a body that broke off) is never taken as data.
class EventReader {
public:
  EventReader(RunResponse& resp, const std::function<void(std::string_view)>& onChunk,
              std::string_view address, std::string_view path)
      : resp_(resp), onChunk_(onChunk), address_(address), path_(path) {}

  // The first line that was not blank, for telling a web page from a stream.
  const std::string& firstLine() const { return firstLine_; }
  bool sawDone() const { return sawDone_; }

  bool line(std::string_view l) {
    if (firstLine_.empty())
      firstLine_ = base::trimSpace(l);
    if (held_ && !handle(*held_))
      return false;
    held_ = std::string(l);
    return true;
  }

  // At the end of the body; `unterminated` when its last line had no line feed.
  base::Result<void> finish(bool unterminated) {
    if (failure_)
      return base::fail(*failure_);
    if (held_) {
      if (unterminated) {
        // An unfinished event line is dropped; an unfinished data line breaks the event.
        if (!event_.empty())
          return base::fail("stream ended before the data of event " + base::goQuote(event_));
      } else if (!handle(*held_)) {
        return base::fail(*failure_);
      }
    }
    if (failure_)
      return base::fail(*failure_);
    if (!event_.empty())
      return base::fail("stream ended before the data of event " + base::goQuote(event_));
    // A stream that ends without a done event is a cut connection, not an empty answer.
    if (!sawDone_)
      return base::fail("stream ended before the run completed");
    return {};
  }

private:
  bool handle(const std::string& raw) {
    if (event_.empty()) {
      std::string trimmed = base::trimSpace(raw);
      if (trimmed.starts_with("event: "))
        event_ = trimmed.substr(7);
      if (event_.empty() && trimmed.starts_with("event: "))
        event_ = " "; // an event with an empty name still takes the next line as its data
      return true;
    }
    std::string name = event_ == " " ? "" : event_;
    event_.clear();
    std::string_view data = raw;
    if (data.starts_with("data: "))
      data.remove_prefix(6);
    std::string text = base::trimSpace(data);
    if (name == "done") {
      auto parsed = base::gojson::parse(text);
      if (!parsed) {
        failure_ = parsed.error();
        return false;
      }
      if (auto wrong = quorvel::answerWithout(address_, path_, "", text, kRunAnswerFields)) {
        failure_ = *wrong;
        return false;
      }
      if (auto r = base::record::fromJSONInto(*parsed, resp_); !r) {
        failure_ = r.error();
        return false;
      }
      sawDone_ = true;
    } else if (name == "error") {
      failure_ = base::Error(stripTerminalControls(text));
      return false;
    } else if (name == "message") {
      if (onChunk_)
        onChunk_(stripTerminalControls(text));
    } else if (name == "reasoning") {
      if (onChunk_)
        onChunk_("REASONING: " + stripTerminalControls(text));
    }
    return true;
  }

  RunResponse& resp_;
  const std::function<void(std::string_view)>& onChunk_;
  std::optional<std::string> held_;
  std::string event_; // the event waiting for its data line
  std::optional<base::Error> failure_;
  bool sawDone_ = false;
  std::string_view address_;
  std::string_view path_;
  std::string firstLine_;
};

} // namespace

base::Result<RunResponse> Client::StreamRun(const base::Context& ctx, std::string_view prompt,
                                            const std::function<void(std::string_view)>& onChunk,
                                            const InputCutObserver& onInputCut) {
  std::vector<ChatTurn> turns = startConversation(prompt);
  intentTriple triple = runIntent(ctx, prompt);
  composedRun composed =
      composeRun(ctx, prompt, turns, {}, triple, base::trimSpace(prompt), false, "");
  composed.onInputCut = onInputCut;
  TRY_ASSIGN(std::string body, encodeComposedRun(composed));
  constexpr std::string_view path = "/v1/skills/execute";
  platform::HttpRequest req = newRequest("POST", path, std::move(body), true);
  req.headers.emplace_back("Accept", "text/event-stream");

  RunResponse resp;
  EventReader reader(resp, onChunk, config_.APIURL, path);
  auto streamed =
      platform::sendStreaming(ctx, req, [&](std::string_view line) { return reader.line(line); });
  if (!streamed)
    return base::fail(waitFailure(std::move(streamed).error(), ctx, req));
  auto& answer = *streamed;
  warnQuota(answer);
  if (answer.status != 200)
    return base::fail(serviceAnswerError(answer));
  if (!reader.sawDone() && quorvel::webPage(quorvel::contentTypeOf(answer), reader.firstLine())) {
    return base::fail(*quorvel::answerWithout(config_.APIURL, path, quorvel::contentTypeOf(answer),
                                              reader.firstLine(), kRunAnswerFields));
  }
  TRY(reader.finish(answer.unterminatedLastLine));

  resp.GeneratedText = stripTerminalControls(resp.GeneratedText);
  turns = std::move(composed.turns);
  if (std::string text = base::trimSpace(resp.GeneratedText); !text.empty()) {
    turns.push_back({"user", base::trimSpace(prompt)});
    turns.push_back({"assistant", text});
  }
  if (std::string id = base::trimSpace(resp.ResponseID); !id.empty())
    lastOpenAIResponseID_ = id;
  saveConversationState(turns, lastOpenAIResponseID_, metricsSessionID_);
  return resp;
}

} // namespace cmd
