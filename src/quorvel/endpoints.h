#pragma once
// Helpers of the endpoint methods of Client (declared in client.h): query building and the
// post-processing of the skill, workflow and effective-rules answers.
#include <map>
#include <string>
#include <string_view>

#include "quorvel/records.h"

namespace quorvel {

// `path` followed by "?" and the non-empty values as a query (keys ascending, keys and values
// escaped as query components); the path alone when no value is left.
std::string buildPath(std::string_view path, const std::map<std::string, std::string>& values);

// Trimmed and lower-cased, with the short forms ns, org and repo spelled out.
std::string canonicalEffectiveScope(std::string_view scope);
// user 0, repository 1, namespace 2, project 3, organization 4, anything else 5.
int effectiveScopeRank(std::string_view scope);

// Stable sort by scope rank, then trigger, then name (byte order).
void sortSkills(List<Skill>& skills);
void sortWorkflows(List<Workflow>& workflows);

// Fixed precedence, layers ordered by scope rank and the merged markdown rebuilt from the
// layers' texts. A null response is left alone.
void normalizeEffectiveRulesResponse(EffectiveRulesResponse* resp);

} // namespace quorvel
