/*
 * Turns a run request into its body under the budgets of budgets.h. The input is trimmed and cut
 * by code points first; the context then goes through the sanitize, shrink and minimal passes in
 * that order, each applied to the previous result. The body is encoded after every pass and the
 * loop stops at the first body that fits, reporting each pass to the metrics registry. The helpers
 * count and cut text by decoded code points and build ordered JSON objects by appending members in
 * the order they are produced.
 */
#include "cmd/run/budgets.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/run/telemetry.h"
#include "metrics/registry.h"

namespace cmd {
namespace {

// The keys whose values are read as short lists of printed items (sanitizeStringList); every other
// key goes through the recursive value rules.
constexpr std::array<std::string_view, 5> kStructuralListKeys = {
    "repository_allowed_extensions", "repository_known_directories", "repository_root_markers",
    "local_repo_matched_paths", "local_repo_matched_dirs"};

bool isStructuralListKey(std::string_view key) {
  for (auto k : kStructuralListKeys) {
    if (k == key)
      return true;
  }
  return false;
}

// The plain printed form of a list item that is not a text.
std::string printed(const ContextJSON& v) {
  // Texts come back unquoted, unlike dump(), which serves only objects and arrays here.
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_boolean())
    return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer())
    return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned())
    return std::to_string(v.get<uint64_t>());
  if (v.is_number_float())
    return base::formatFloat(v.get<double>());
  if (v.is_null())
    return "<nil>";
  return v.dump();
}

// An absent member and a member that is not a text both give "", so a history turn whose role or
// content is a number or an object is dropped like an empty one.
std::string stringMember(const ContextJSON& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    return "";
  return it->get<std::string>();
}

// Adds a member whose key is known to be new. ordered_json looks keys up one by one, so
// building an object with operator[] would be quadratic in its number of keys.
void appendMember(ContextJSON& obj, const std::string& key, ContextJSON value) {
  // Nothing checks for a duplicate key here; callers pass only keys taken from an object being
  // copied or the distinct entries of kKept.
  auto& members = obj.get_ref<ContextJSON::object_t&>();
  static_cast<std::vector<std::pair<const std::string, ContextJSON>>&>(members).emplace_back(
      key, std::move(value));
}

base::JSONObject fromObject(ContextJSON&& obj) {
  base::JSONObject out = base::JSONObject::empty();
  out.mutableJSON() = std::move(obj);
  return out;
}

} // namespace

// A comma goes before each digit that has a multiple of three digits after it: for 64212, (5 − 2)
// % 3 == 0 puts it before index 2, giving "64,212".
std::string groupThousands(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return out;
}

size_t inputCodePoints(std::string_view text) {
  // Counted as truncateRunes counts: one code point per invalid byte.
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += base::decodeRune(text.substr(i)).size)
    ++n;
  return n;
}

// The trimmed input is counted, as marshalSkillExecuteRequest trims before cutting; sent is 24000
// minus the 15 code points of the marker, so 23985, and inputAt is 0 because the input is the
// request's own.
std::optional<InputCut> inputCut(std::string_view input) {
  const size_t total = inputCodePoints(base::trimSpace(input));
  if (total <= kMaxRunInputRunes)
    return std::nullopt;
  return InputCut{kMaxRunInputRunes - kTruncationMarker.size(), total, 0};
}

std::string inputCutLine(const InputCut& cut) {
  return "! Sent the first " + groupThousands(cut.sent) + " of " + groupThousands(cut.total) +
         " characters: the rest did not reach the agent";
}

// A limit of zero or less gives "" even for an empty text.
std::string truncateRunes(std::string_view text, long limit) {
  if (limit <= 0)
    return "";
  const size_t max = static_cast<size_t>(limit);
  // Walk at most limit+1 code points: a text within the limit stays byte for byte.
  size_t runes = 0, i = 0;
  while (i < text.size() && runes <= max) {
    i += base::decodeRune(text.substr(i)).size;
    ++runes;
  }
  // The walk stops once it has passed limit code points, so only a text longer than the limit is
  // re-encoded.
  if (runes <= max)
    return std::string(text);
  // For limit 20 and a 30-code-point text, keep is 5 and the marker's 15 follow, giving 20; for a
  // limit of 15 or less the first limit code points are kept and no marker is added.
  const size_t keep = max > kTruncationMarker.size() ? max - kTruncationMarker.size() : max;
  std::string out;
  out.reserve(keep + kTruncationMarker.size());
  i = 0;
  for (size_t n = 0; n < keep; ++n) {
    auto [r, size] = base::decodeRune(text.substr(i));
    base::appendRune(out, r); // an invalid byte decodes as U+FFFD
    i += size;
  }
  if (max > kTruncationMarker.size())
    out += kTruncationMarker;
  return out;
}

// The limit applies to each text on its own, at any depth; object members keep their order, and
// numbers, booleans and null pass through unchanged.
ContextJSON sanitizeContextValue(const ContextJSON& value, size_t limit) {
  if (value.is_string())
    return truncateRunes(base::trimSpace(value.get_ref<const std::string&>()),
                         static_cast<long>(limit));
  if (value.is_object()) {
    ContextJSON out = ContextJSON::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      appendMember(out, it.key(), sanitizeContextValue(it.value(), limit));
    return out;
  }
  if (value.is_array()) {
    ContextJSON out = ContextJSON::array();
    for (const auto& item : value)
      out.push_back(sanitizeContextValue(item, limit));
    return out;
  }
  return value;
}

// A non-array or empty array becomes null, so the key stays in the context with a null value. Only
// the first `items` positions are read and empty printed items are dropped, so three blank entries
// among the first twelve leave at most nine.
ContextJSON sanitizeStringList(const ContextJSON& value, size_t items, size_t limit) {
  if (!value.is_array() || value.empty())
    return nullptr;
  ContextJSON out = ContextJSON::array();
  for (size_t i = 0; i < value.size() && i < items; ++i) {
    std::string text = truncateRunes(base::trimSpace(printed(value[i])), static_cast<long>(limit));
    if (!text.empty())
      out.push_back(std::move(text));
  }
  return out;
}

// Each of the first `items` entries is cleaned recursively with the same per-text limit; a
// non-array or empty array becomes null.
ContextJSON sanitizeContextFiles(const ContextJSON& value, size_t items, size_t limit) {
  if (!value.is_array() || value.empty())
    return nullptr;
  ContextJSON out = ContextJSON::array();
  for (size_t i = 0; i < value.size() && i < items; ++i)
    out.push_back(sanitizeContextValue(value[i], limit));
  return out;
}

// Unlike the list rules, an empty array stays an empty array. Only object items count as turns:
// with 15 objects and turns 12, first is 3 and the last 12 are read, and then turns lacking role
// or content are skipped, so fewer may remain. Each kept turn holds only role and content, and
// only the content is cut.
ContextJSON sanitizeConversationHistory(const ContextJSON& value, size_t turns, size_t limit) {
  if (!value.is_array())
    return nullptr;
  std::vector<const ContextJSON*> objects;
  for (const auto& item : value) {
    if (item.is_object())
      objects.push_back(&item);
  }
  size_t first = objects.size() > turns ? objects.size() - turns : 0;
  ContextJSON out = ContextJSON::array();
  for (size_t i = first; i < objects.size(); ++i) {
    std::string role = base::trimSpace(stringMember(*objects[i], "role"));
    std::string content = base::trimSpace(stringMember(*objects[i], "content"));
    if (role.empty() || content.empty())
      continue;
    out.push_back(
        {{"role", std::move(role)}, {"content", truncateRunes(content, static_cast<long>(limit))}});
  }
  return out;
}

ContextJSON sanitizeStructuralContextValue(std::string_view key, const ContextJSON& value,
                                           size_t items, size_t limit) {
  if (isStructuralListKey(key))
    return sanitizeStringList(value, items, limit);
  return sanitizeContextValue(value, limit);
}

// Every key is kept in its input order, each under its own limit: files 8 × 6000, history 12 turns
// × 1800, structural lists 12 × 1200, the two repository keys 1200, everything else 6000.
base::JSONObject sanitizeContextPayload(const base::JSONObject& context) {
  if (context.isEmpty())
    return context;
  ContextJSON out = ContextJSON::object();
  for (const auto& [key, value] : context.json().items()) {
    if (key == "files")
      appendMember(out, key, sanitizeContextFiles(value, 8, 6000));
    else if (key == "conversation_history")
      appendMember(out, key, sanitizeConversationHistory(value, 12, 1800));
    else if (isStructuralListKey(key))
      appendMember(out, key, sanitizeStringList(value, 12, 1200));
    else if (key == "local_repo_context" || key == "repository_constraints")
      appendMember(out, key, sanitizeContextValue(value, 1200));
    else
      appendMember(out, key, sanitizeContextValue(value, 6000));
  }
  return fromObject(std::move(out));
}

base::JSONObject shrinkContextPayload(const base::JSONObject& context) {
  if (context.isEmpty())
    return context;
  ContextJSON out = ContextJSON::object();
  for (const auto& [key, value] : context.json().items()) {
    // This pass drops these two keys altogether and tightens every other limit.
    if (key == "local_repo_context" || key == "conversation_instruction")
      continue;
    if (key == "files")
      appendMember(out, key, sanitizeContextFiles(value, 3, 1800));
    else if (key == "conversation_history")
      appendMember(out, key, sanitizeConversationHistory(value, 6, 900));
    else if (isStructuralListKey(key))
      appendMember(out, key, sanitizeStringList(value, 8, 400));
    else if (key == "repository_constraints" || key == "change_response_contract" ||
             key == "request_intent_instruction")
      appendMember(out, key, sanitizeContextValue(value, 400));
    else
      appendMember(out, key, sanitizeContextValue(value, 1200));
  }
  return fromObject(std::move(out));
}

// Only these ten keys survive, in kKept's order rather than the input's; a key absent from the
// input is left out, not set to null.
base::JSONObject minimalContextPayload(const base::JSONObject& context) {
  if (context.isEmpty())
    return context;
  static constexpr std::array<std::string_view, 10> kKept = {"request_intent",
                                                             "request_intent_instruction",
                                                             "task_shape",
                                                             "budget_profile",
                                                             "exploration_mode",
                                                             "repository_language",
                                                             "repository_allowed_extensions",
                                                             "repository_known_directories",
                                                             "repository_root_markers",
                                                             "target_language"};
  const ContextJSON& in = context.json();
  ContextJSON out = ContextJSON::object();
  for (auto key : kKept) {
    auto it = in.find(key);
    if (it == in.end())
      continue;
    // appendMember takes a std::string key, so the view is copied once here.
    std::string k(key);
    if (isStructuralListKey(key))
      appendMember(out, k, sanitizeStringList(*it, 4, 200));
    else
      appendMember(out, k, sanitizeContextValue(*it, 400));
  }
  return fromObject(std::move(out));
}

// The same encoding, reported to the process's default metrics registry.
base::Result<std::string> marshalSkillExecuteRequest(const SkillExecuteRequest& request) {
  return marshalSkillExecuteRequest(request, metrics::DefaultRegistry());
}

base::Result<std::string> marshalSkillExecuteRequest(const SkillExecuteRequest& request,
                                                     metrics::Registry& registry) {
  // Only the copy changes, so the caller's request keeps its whole input and context.
  SkillExecuteRequest copy = request;
  copy.Input = truncateRunes(base::trimSpace(request.Input), kMaxRunInputRunes);

  using Pass = base::JSONObject (*)(const base::JSONObject&);
  static constexpr std::array<std::pair<const char*, Pass>, 3> kPasses = {{
      {"sanitize", sanitizeContextPayload},
      {"shrink", shrinkContextPayload},
      {"minimal", minimalContextPayload},
  }};
  std::string body;
  // When the minimal pass still gives a body above kMaxRunBodyBytes, the loop ends after it and
  // that body is returned.
  for (size_t i = 0; i < kPasses.size(); ++i) {
    auto [stage, pass] = kPasses[i];
    // Each pass starts from the previous one's result, never from the caller's context.
    const base::JSONObject& before = i == 0 ? request.Context : copy.Context;
    base::JSONObject after = pass(before);
    // Each stage's metric compares the context that entered that pass with the one it produced.
    recordContextTruncationMetric(registry, stage, before, after);
    copy.Context = std::move(after);
    body = base::record::encode(copy);
    if (body.size() <= kMaxRunBodyBytes)
      break;
  }
  return body;
}

} // namespace cmd
