#pragma once
// The service's answers for project web ("Web App") with its namespace main and no repository
// yet, as the init tests against the stand-in service need them.
#include <string>

#include "support/fake_service.h"

namespace initfixture {

inline constexpr const char* kWebProject = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kWebNamespace = "22222222-2222-4222-8222-222222222222";

// `otherProjects`: more entries of the project list (JSON objects, each followed by a comma),
// listed before web.
inline void serveWebProject(testsupport::FakeService& svc, const std::string& otherProjects = "") {
  using testsupport::Answer;
  svc.on("GET", "/v1/projects",
         Answer::json(R"({"projects":[)" + otherProjects + R"({"id":")" + kWebProject +
                      R"(","slug":"web","name":"Web App"}]})"));
  svc.on("GET", std::string("/v1/projects/") + kWebProject + "/namespaces",
         Answer::json(std::string(R"({"namespaces":[{"id":")") + kWebNamespace +
                      R"(","name":"main"}]})"));
  svc.on("GET", std::string("/v1/projects/") + kWebProject + "/repositories",
         Answer::json(R"({"repositories":[]})"));
}

} // namespace initfixture
