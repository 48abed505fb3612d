#pragma once
// The ids the tests' fake service hands out for the one project ("web"), its namespace ("main")
// and the repository set up in it, and the answers `init` and `sync` ask of it.
#include <string>
#include <string_view>

#include "support/fake_service.h"

namespace testsupport {

inline constexpr const char* kP = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kN = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kR = "33333333-3333-4333-8333-333333333333";

// Scripts what `init`, `sync` and a session ask of the service for a repository set up new in
// project "web": its namespace, no repository yet (one is made), no watch settings, no skills,
// and `rules` as the effective rules.
inline void serveSetUp(FakeService& svc, std::string_view rules = "- Be brief.") {
  const std::string projects = std::string("/v1/projects/") + kP;
  svc.on("GET", "/v1/projects",
         Answer::json(std::string(R"({"projects":[{"id":")") + kP +
                      R"(","slug":"web","name":"Web App"}]})"));
  svc.on("GET", projects + "/namespaces",
         Answer::json(std::string(R"({"namespaces":[{"id":")") + kN + R"(","name":"main"}]})"));
  svc.on("GET", projects + "/repositories", Answer::json(R"({"repositories":[]})"));
  svc.on("POST", projects + "/repositories", Answer::json(std::string(R"({"id":")") + kR + "\"}"));
  svc.on("GET", std::string("/v1/repositories/") + kR + "/watch-settings",
         Answer::json(R"({"watch_settings":null})"));
  svc.on("POST", "/v1/knowledge/sync", Answer::json(R"({"results":[]})"));
  svc.on("GET", "/v1/rules/effective",
         Answer::json(R"({"merged_markdown":")" + std::string(rules) + R"("})"));
  svc.on("GET", "/v1/skills", Answer::json(R"({"skills":[]})"));
  svc.on("GET", projects + "/skills", Answer::json(R"({"skills":[]})"));
  svc.on("GET", "/health", Answer::json("{}"));
}

} // namespace testsupport
