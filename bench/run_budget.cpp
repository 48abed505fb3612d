// Encoding a large run context under the body budget: a context of N file entries (about
// 2.5 KB each, so 2,000 entries make 5 MB) plus the usual structural keys, encoded through
// every budget stage down to the 921600-byte limit. Prints the median of several runs per N.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/run/budgets.h"
#include "metrics/registry.h"

namespace {

cmd::SkillExecuteRequest requestWith(int entries) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::string content(2400, 'x');
  for (int i = 0; i < entries; ++i) {
    files.push_back(
        {{"path", "src/pkg" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".go"},
         {"content", content},
         {"score", 0.5 + (i % 10) / 100.0}});
  }
  nlohmann::ordered_json context = {
      {"files", files},
      {"summary", std::string(3000, 's')},
      {"repository_known_directories", {"cmd", "internal", "pkg"}},
      {"request_intent", "fix"},
      {"conversation_history", nlohmann::ordered_json::array()},
  };
  // Large enough that even the shrunk context does not fit: every stage runs.
  for (int i = 0; i < entries; ++i)
    context["extra_" + std::to_string(i)] = std::string(1200, 'e');
  cmd::SkillExecuteRequest req;
  req.Input = "fix the failing test";
  req.Context = base::JSONObject::from(context);
  return req;
}

} // namespace

int main() {
  for (int entries : {1000, 2000, 4000}) {
    auto req = requestWith(entries);
    size_t inputBytes = req.Context.json().dump().size();
    metrics::Registry reg;
    std::vector<double> ms;
    size_t bodyBytes = 0;
    for (int run = 0; run < 7; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto body = cmd::marshalSkillExecuteRequest(req, reg);
      auto end = std::chrono::steady_clock::now();
      bodyBytes = body ? body->size() : 0;
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%5d entries  context %6.2f MB  body %7zu bytes  median %7.2f ms\n", entries,
                inputBytes / 1e6, bodyBytes, ms[ms.size() / 2]);
  }
}
