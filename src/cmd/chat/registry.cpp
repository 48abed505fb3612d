#include "cmd/chat/registry.h"

#include <algorithm>
#include <iostream>

#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/run/client.h"

namespace cmd {
namespace {

int categoryRank(std::string_view category) {
  if (category == "Commands")
    return 0;
  if (category == "System")
    return 1;
  if (category == "Workflows")
    return 2;
  if (category == "Skills")
    return 3;
  return 4;
}

std::string commandName(std::string_view trigger) {
  if (base::hasPrefix(trigger, "/"))
    return std::string(trigger);
  return "/" + std::string(trigger);
}

} // namespace

std::string catalogueDescription(std::string_view description, std::string_view suffix) {
  std::string d = base::replaceAll(description, "\n", " ");
  if (d.size() > 80) {
    size_t cut = 77;
    // Back up to the start of a character so the cut never splits one.
    while (cut > 0 && (static_cast<unsigned char>(d[cut]) & 0xC0) == 0x80)
      --cut;
    d = d.substr(0, cut) + "...";
  }
  return d + std::string(suffix);
}

void CommandRegistry::store(Command c) {
  std::string name = c.Name;
  commands_.insert_or_assign(std::move(name), std::move(c));
}

void CommandRegistry::RegisterBuiltin(std::string_view name, std::string_view description) {
  store({std::string(name), std::string(description), "Commands", false, ""});
}

void CommandRegistry::RegisterSystem(std::string_view name, std::string_view description) {
  store({std::string(name), std::string(description), "System", false, ""});
}

base::Result<void> CommandRegistry::LoadSkills(const base::Context& ctx) {
  return LoadSkills(ctx, std::cout);
}

base::Result<void> CommandRegistry::LoadSkills(const base::Context& ctx, std::ostream& out) {
  std::vector<Skill> skills;
  std::vector<SystemCommand> systemCommands;
  std::vector<Workflow> workflows;
  if (client_) {
    if (auto r = client_->ListSkills(ctx))
      skills = std::move(*r);
    else
      out << "Warning: failed to load organization skills: "
          << base::stripTerminalControls(r.error().message()) << "\n";
    if (auto r = client_->ListSystemCommands(ctx))
      systemCommands = std::move(*r);
    else
      out << "Warning: failed to load system commands: "
          << base::stripTerminalControls(r.error().message()) << "\n";
    if (auto r = client_->ListWorkflows(ctx))
      workflows = std::move(*r);
    else
      out << "Warning: failed to load workflows: "
          << base::stripTerminalControls(r.error().message()) << "\n";
  }

  std::vector<std::string> reserved;
  for (const auto& [name, c] : commands_)
    reserved.push_back(name);
  auto isReserved = [&](const std::string& name) {
    return std::ranges::find(reserved, name) != reserved.end();
  };

  for (const Skill& s : skills) {
    std::string name = commandName(s.Trigger);
    if (isReserved(name)) {
      out << "Warning: Skill " << base::goQuote(s.Name) << " tried to override reserved command "
          << base::goQuote(name) << ". Ignoring.\n";
      continue;
    }
    store({name, catalogueDescription(s.Description, " (Organization)"), "Skills", true, s.ID});
  }
  for (const SystemCommand& s : systemCommands) {
    std::string name = commandName(s.Trigger);
    if (isReserved(name))
      continue;
    store({name, catalogueDescription(s.Description, " (System)"), "System", true, s.ID});
  }
  for (const Workflow& w : workflows) {
    std::string name = commandName(w.Trigger);
    if (isReserved(name)) {
      out << "Warning: Workflow " << base::goQuote(w.Name) << " tried to override reserved command "
          << base::goQuote(name) << ". Ignoring.\n";
      continue;
    }
    store({name, catalogueDescription(w.Description, " (Workflow)"), "Workflows", false, ""});
  }
  return {};
}

std::vector<Command> CommandRegistry::Search(std::string_view query) const {
  if (query.empty())
    return All();
  std::string q = base::toLowerUnicode(query);
  struct ranked {
    int group;
    std::string lower;
    const Command* c;
  };
  std::vector<ranked> kept;
  for (const auto& [name, c] : commands_) {
    std::string lower = base::toLowerUnicode(name);
    if (!base::contains(lower, q))
      continue;
    int group = lower == q ? 0 : base::hasPrefix(lower, q) ? 1 : 2;
    kept.push_back({group, std::move(lower), &c});
  }
  std::ranges::sort(kept, [](const ranked& a, const ranked& b) {
    if (a.group != b.group)
      return a.group < b.group;
    return a.lower < b.lower;
  });
  std::vector<Command> out;
  out.reserve(kept.size());
  for (const ranked& r : kept)
    out.push_back(*r.c);
  return out;
}

std::vector<Command> CommandRegistry::All() const {
  std::vector<Command> out;
  out.reserve(commands_.size());
  for (const auto& [name, c] : commands_)
    out.push_back(c);
  std::ranges::stable_sort(out, [](const Command& a, const Command& b) {
    int ra = categoryRank(a.Category), rb = categoryRank(b.Category);
    if (ra != rb)
      return ra < rb;
    return a.Name < b.Name;
  });
  return out;
}

std::optional<Command> CommandRegistry::Get(std::string_view name) const {
  auto it = commands_.find(name);
  if (it == commands_.end())
    return std::nullopt;
  return it->second;
}

std::shared_ptr<CommandRegistry> NewCommandRegistry(std::shared_ptr<Client> client) {
  return std::make_shared<CommandRegistry>(std::move(client));
}

} // namespace cmd
