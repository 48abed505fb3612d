/*
 * Decodes a YAML mapping into a caller's table of string and boolean slots, and reports problems
 * in a yaml: message style. The text is parsed once with yaml-cpp, and each known key writes its
 * slot in place. A problem with a single key is collected rather than returned, so the rest of the
 * mapping still decodes. The collected problems are then joined into one error.
 */
#include "userconfig/yaml_text.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>

#include "base/text.h"

namespace userconfig {

base::Result<void> decodeYAMLMapping(std::string_view text, const std::vector<YAMLField>& fields,
                                     std::string_view recordName,
                                     std::vector<std::string>* present) {
  YAML::Node root;
  try {
    // A parse error aborts at once; yaml-cpp's mark lines start at 0, hence the + 1.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // An empty document is a success that leaves every slot and the present list untouched.
  if (!root || root.IsNull())
    return {};
  if (!root.IsMap()) {
    // A top level that is neither a mapping nor a sequence is reported by its scalar text, with
    // recordName as the target.
    std::string kind = root.IsSequence() ? "!!seq" : fmt::format("!!str `{}`", root.Scalar());
    return base::fail(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}",
                                  root.Mark().line + 1, kind, recordName));
  }

  // Problems are gathered so that every other key still decodes and all problems appear in one
  // error.
  std::vector<std::string> problems;
  // Each key maps to the line where it was first seen, for the duplicate message.
  std::map<std::string, int, std::less<>> seen;
  try {
    for (const auto& kv : root) {
      const YAML::Node& key = kv.first;
      const YAML::Node& value = kv.second;
      // Keys that are sequences or mappings are skipped without a problem.
      if (!key.IsScalar())
        continue;
      const std::string& name = key.Scalar();
      int line = key.Mark().line + 1;
      // A repeated key is reported and its later value ignored, so the first value stays. This
      // check runs before the field lookup, so a repeated unknown key is a problem too.
      if (auto it = seen.find(name); it != seen.end()) {
        problems.push_back(fmt::format("line {}: mapping key \"{}\" already defined at line {}",
                                       line, name, it->second));
        continue;
      }
      seen.emplace(name, line);
      const YAMLField* field = nullptr;
      for (const auto& f : fields)
        if (f.key == name)
          field = &f;
      // Unknown keys are ignored, though they are still recorded for the duplicate check.
      if (field == nullptr)
        continue;

      int valueLine = value.Mark().line + 1;
      // A key counts as present once its value is non-null, even if that value then fails to
      // decode.
      if (present && !value.IsNull())
        present->push_back(name);
      // An explicit null resets the slot to empty or false rather than keeping its earlier
      // content.
      if (value.IsNull()) {
        if (field->text)
          field->text->clear();
        if (field->flag)
          *field->flag = false;
        continue;
      }
      // A sequence or mapping fails for both kinds of slot and leaves the slot as it was.
      if (!value.IsScalar()) {
        problems.push_back(fmt::format("line {}: cannot unmarshal {} into {}", valueLine,
                                       value.IsSequence() ? "!!seq" : "!!map",
                                       field->text ? "string" : "bool"));
        continue;
      }
      const std::string& v = value.Scalar();
      // Any scalar, numbers and booleans included, is taken verbatim as text, without trimming.
      if (field->text) {
        *field->text = v;
        continue;
      }
      // Booleans: the YAML 1.2 words when plain, and the older yes/no/on/off words that a
      // typed boolean still accepts.
      static constexpr std::array<std::string_view, 8> yes = {"y",   "Y",  "yes", "Yes",
                                                              "YES", "on", "On",  "ON"};
      static constexpr std::array<std::string_view, 8> no = {"n",  "N",   "no",  "No",
                                                             "NO", "off", "Off", "OFF"};
      // yaml-cpp tags a quoted scalar "!", so a quoted true or false is not read as a boolean. The
      // yes and no lists below skip that test, so a quoted yes still gives true.
      const bool plain = value.Tag() != "!";
      std::optional<bool> b;
      if (plain && (v == "true" || v == "True" || v == "TRUE"))
        b = true;
      if (plain && (v == "false" || v == "False" || v == "FALSE"))
        b = false;
      for (auto w : yes)
        if (v == w)
          b = true;
      for (auto w : no)
        if (v == w)
          b = false;
      // Example: the value maybe gives the problem cannot unmarshal !!str `maybe` into bool and
      // leaves the flag unchanged.
      if (!b) {
        problems.push_back(
            fmt::format("line {}: cannot unmarshal !!str `{}` into bool", valueLine, v));
        continue;
      }
      *field->flag = *b;
    }
  } catch (const YAML::Exception& e) {
    // Errors raised while walking the nodes are reported the same way as parse errors.
    return base::fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // Example: two problems give yaml: unmarshal errors: followed by each problem on its own
  // indented line.
  if (!problems.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& p : problems)
      msg += "\n  " + p;
    return base::fail(msg);
  }
  return {};
}

} // namespace userconfig
