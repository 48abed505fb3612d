/*
 * Keeps labelled counters and gauges in maps keyed by family name. Each family holds the help text
 * fixed on first use and, per label key, both the value and the labels it came from. Writers build
 * the label key before taking the one mutex and then update under it. Readers take the same mutex
 * and return a copied optional, so nothing they hold points into the maps.
 */
#include "metrics/registry.h"

namespace metrics {
namespace {

// The family of `name`, created with `help` on first use; a later help text is ignored.
template <class Families>
auto& familyOf(Families& families, std::string_view name, std::string_view help) {
  // Families use std::less<>, so this lookup takes the string_view as it is; a std::string is
  // built only when a family is created.
  auto it = families.find(name);
  if (it == families.end()) {
    it = families.emplace(std::string(name), typename Families::mapped_type{}).first;
    // Help is written only here on creation, so a later call with different help text leaves the
    // first one in place.
    it->second.help = std::string(help);
  }
  return it->second;
}

// The entry of one of a family's maps (values or labels) for a label key, if present.
template <class Families, class Member>
auto lookup(const Families& families, std::string_view name, std::string_view labelKey,
            Member member) {
  using Value = typename std::decay_t<decltype(families.begin()->second.*member)>::mapped_type;
  // Stays empty when either the family or the label key is missing; otherwise the stored value is
  // copied into it.
  std::optional<Value> out;
  if (auto f = families.find(name); f != families.end()) {
    const auto& map = f->second.*member;
    if (auto it = map.find(labelKey); it != map.end())
      out = it->second;
  }
  return out;
}

template <class Families>
std::optional<std::string> helpOf(const Families& families, std::string_view name) {
  auto f = families.find(name);
  if (f == families.end())
    return std::nullopt;
  return f->second.help;
}

} // namespace

std::pair<std::string, Labels> normalizeLabels(const Labels& labels) {
  std::string key;
  // For example {"b":"2","a":"1"} iterates a then b and gives "a=1,b=2", the same key whatever
  // order the caller filled the map in.
  for (const auto& [name, value] : labels) { // a std::map iterates names in byte order
    if (!key.empty())
      key += ',';
    key += name;
    key += '=';
    key += value;
  }
  return {std::move(key), labels};
}

void Registry::IncCounter(std::string_view name, std::string_view help, const Labels& labels) {
  // The key is built before the lock is taken, so the mutex guards only the map updates.
  auto [key, copy] = normalizeLabels(labels);
  std::lock_guard lock(mu_);
  auto& family = familyOf(counters_, name, help);
  // operator[] starts a new key at zero, so the first increment of a label set reads 1.
  family.values[key] += 1;
  // Rewritten on every call; the same key always comes from the same sorted labels.
  family.labels[key] = std::move(copy);
}

void Registry::SetGauge(std::string_view name, std::string_view help, const Labels& labels,
                        double value) {
  auto [key, copy] = normalizeLabels(labels);
  std::lock_guard lock(mu_);
  auto& family = familyOf(gauges_, name, help);
  family.values[key] = value;
  family.labels[key] = std::move(copy);
}

std::optional<int64_t> Registry::counterValue(std::string_view name,
                                              std::string_view labelKey) const {
  std::lock_guard lock(mu_);
  return lookup(counters_, name, labelKey, &counterFamily::values);
}

std::optional<double> Registry::gaugeValue(std::string_view name, std::string_view labelKey) const {
  std::lock_guard lock(mu_);
  return lookup(gauges_, name, labelKey, &gaugeFamily::values);
}

std::optional<Labels> Registry::counterLabels(std::string_view name,
                                              std::string_view labelKey) const {
  std::lock_guard lock(mu_);
  return lookup(counters_, name, labelKey, &counterFamily::labels);
}

std::optional<std::string> Registry::counterHelp(std::string_view name) const {
  std::lock_guard lock(mu_);
  return helpOf(counters_, name);
}

std::optional<std::string> Registry::gaugeHelp(std::string_view name) const {
  std::lock_guard lock(mu_);
  return helpOf(gauges_, name);
}

Registry NewRegistry() {
  // Returning a non-copyable Registry by value compiles only through C++17 guaranteed copy elision
  // of the prvalue.
  return Registry();
}

Registry& DefaultRegistry() {
  // A function-local static is initialised once, even under concurrent first calls, and lives
  // until the process exits.
  static Registry registry;
  return registry;
}

} // namespace metrics
