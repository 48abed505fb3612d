#pragma once
// The process-wide in-memory registry of labelled counters and gauges. Safe from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// Label name -> value. A std::map keeps the names sorted, which the label key relies on.
using Labels = std::map<std::string, std::string>;

// "name=value" pairs sorted by name, joined by ","; "" for no labels. No escaping.
std::pair<std::string, Labels> normalizeLabels(const Labels& labels);

class Registry {
public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds one. The first call for a name fixes its help text.
  void IncCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  // Sets the value (last write wins). The first call for a name fixes its help text.
  void SetGauge(std::string_view name, std::string_view help, const Labels& labels, double value);

  // Read-back for tests; the program itself never reads the registry.
  std::optional<int64_t> counterValue(std::string_view name, std::string_view labelKey) const;
  std::optional<double> gaugeValue(std::string_view name, std::string_view labelKey) const;
  std::optional<std::string> counterHelp(std::string_view name) const;
  std::optional<std::string> gaugeHelp(std::string_view name) const;
  std::optional<Labels> counterLabels(std::string_view name, std::string_view labelKey) const;

private:
  struct counterFamily {
    std::string help;
    std::map<std::string, int64_t, std::less<>> values;
    std::map<std::string, Labels, std::less<>> labels;
  };
  struct gaugeFamily {
    std::string help;
    std::map<std::string, double, std::less<>> values;
    std::map<std::string, Labels, std::less<>> labels;
  };
  mutable std::mutex mu_;
  std::map<std::string, counterFamily, std::less<>> counters_;
  std::map<std::string, gaugeFamily, std::less<>> gauges_;
};

Registry NewRegistry(); // an empty registry

// The single registry of the process, created on first use and never replaced.
Registry& DefaultRegistry();

} // namespace metrics
