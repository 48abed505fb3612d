#pragma once
// Every run body is encoded here, under fixed budgets: the prompt is cut to 24000 code points
// and the free-form context is cleaned and cut by up to three passes of increasing severity,
// the body being encoded after each pass until it fits 900 KiB.
#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/run/records.h"

namespace metrics {
class Registry;
}

namespace cmd {

inline constexpr size_t kMaxRunInputRunes = 24000;
inline constexpr size_t kMaxRunBodyBytes = 900 * 1024;
inline constexpr std::string_view kTruncationMarker = "\n...[truncated]";

using ContextJSON = nlohmann::ordered_json;

// The body of a run request; the caller's record is never modified. Each pass that runs is
// reported to the truncation counter of `registry`.
base::Result<std::string> marshalSkillExecuteRequest(const SkillExecuteRequest& request);
base::Result<std::string> marshalSkillExecuteRequest(const SkillExecuteRequest& request,
                                                     metrics::Registry& registry);

// The three passes; an absent or empty context comes back as it is.
base::JSONObject sanitizeContextPayload(const base::JSONObject& context);
base::JSONObject shrinkContextPayload(const base::JSONObject& context);
base::JSONObject minimalContextPayload(const base::JSONObject& context);

// The rules the passes apply to one value.
ContextJSON sanitizeStructuralContextValue(std::string_view key, const ContextJSON& value,
                                           size_t items, size_t limit);
ContextJSON sanitizeStringList(const ContextJSON& value, size_t items, size_t limit);
ContextJSON sanitizeContextFiles(const ContextJSON& value, size_t items, size_t limit);
ContextJSON sanitizeConversationHistory(const ContextJSON& value, size_t turns, size_t limit);
ContextJSON sanitizeContextValue(const ContextJSON& value, size_t limit);

// How much of a run's input its request holds when the input budget cuts it: the first `sent`
// code points of the `total` the trimmed input has (the marker follows them).
struct InputCut {
  size_t sent = 0;
  size_t total = 0;
  // Where the caller's own input begins in the request's, in code points (the request may put
  // words of its own before it): of the caller's input, sent − inputAt code points went.
  size_t inputAt = 0;
  bool operator==(const InputCut&) const = default;
};
// Told of the cut of a request's input as the request is encoded.
using InputCutObserver = std::function<void(const InputCut&)>;

// The cut marshalSkillExecuteRequest makes of `input`; nullopt when it is sent whole.
std::optional<InputCut> inputCut(std::string_view input);
// "! Sent the first 23,985 of 64,212 characters: the rest did not reach the agent".
std::string inputCutLine(const InputCut& cut);
// The code points of `text` as the input budget counts them (an invalid byte counts one).
size_t inputCodePoints(std::string_view text);
// "64,212": a figure as people read it, grouped by thousands.
std::string groupThousands(size_t n);

// The first `limit` code points; a longer text ends in the truncation marker within the limit
// (for limits above 15). Invalid bytes count one each and become U+FFFD when the text is cut.
std::string truncateRunes(std::string_view text, long limit);

} // namespace cmd
