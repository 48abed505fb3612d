#pragma once
// What the end-to-end chat tests share: the tmux check, the service routes a chat session
// reaches besides its runs, and reading a file the session wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/fake_service.h"
#include "support/tmux.h"

namespace chattest {

// Whether tmux is there; on CI its absence is a failure, elsewhere the caller skips.
inline bool tmuxReady() {
  if (testsupport::Tmux::available())
    return true;
  if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
    ADD_FAILURE() << "tmux is missing on CI (scripts/setup.sh installs it)";
  return false;
}

// Empty catalogues, an "implement" intent, an empty context, and accepted tool outputs and
// uploads.
inline void serveChatBasics(testsupport::FakeService& svc) {
  using testsupport::Answer;
  svc.on("GET", "/v1/agent-profiles", Answer::json(R"({"profiles":[]})"));
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  svc.on("GET", "/v1/system-commands", Answer::json(R"({"commands":[]})"));
  svc.on("GET", "/v1/workflows", Answer::json(R"({"workflows":[]})"));
  svc.on("POST", "/v1/skills/classify-intent", Answer::json(R"({"intent":"implement"})"));
  svc.on("POST", "/v1/context", Answer::json("{}"));
  svc.on("POST", "/v1/tool/outputs", Answer::json("{}"));
  svc.on("POST", "/v1/knowledge/sync", Answer::json("{}"));
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace chattest
