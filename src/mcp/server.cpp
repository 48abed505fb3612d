/*
 * Handles JSON-RPC frames for the MCP server: Server::handle parses a frame, and Impl::answer
 * dispatches it by kind and method to initialize, ping, tools/list or tools/call. The tool
 * registry and the initialize hook sit behind the shared mutex mu; handlers and the hook are
 * copied out under a shared lock and called with no lock held. Each tools/call is recorded in
 * calls, keyed by session and request id, from beginCall to endCall, so a notifications/cancelled
 * naming it can mark it and cancel its context. The tools/list answer is marshalled once per
 * registry change and shared between answers as a Frame's shared part.
 */
#include "mcp/server.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/gojson.h"
#include "mcp/server_impl.h"

namespace mcp {

using nlohmann::ordered_json;

// Kept newest first: latestProtocolVersion takes the front, and initialize falls back to it.
const std::vector<std::string>& supportedProtocolVersions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};
  return versions;
}

std::string_view latestProtocolVersion() {
  return supportedProtocolVersions().front();
}

// ---- JsonValue

JsonValue::JsonValue(const ordered_json& v) : v_(std::make_shared<const ordered_json>(v)) {}
JsonValue::JsonValue(ordered_json&& v) : v_(std::make_shared<const ordered_json>(std::move(v))) {}

// An empty JsonValue reads through a static null, so callers can dereference any JsonValue without
// checking it first.
const ordered_json& JsonValue::get() const {
  static const ordered_json null;
  return v_ ? *v_ : null;
}

bool JsonValue::isNull() const {
  return !v_ || v_->is_null();
}

// ---- Session

Session::Session(std::string id, std::string transport, base::Context parent)
    : id_(std::move(id)), transport_(std::move(transport)), ctx_(base::withCancel(parent)) {}

// True once setInitializeInfo has run. Every accessor takes mu_, so the hook and the calls may
// touch one session concurrently.
bool Session::initialized() const {
  std::lock_guard lock(mu_);
  return init_.has_value();
}

ClientInfo Session::clientInfo() const {
  std::lock_guard lock(mu_);
  return init_ ? init_->client : ClientInfo{};
}

std::optional<InitializeInfo> Session::initializeInfo() const {
  std::lock_guard lock(mu_);
  return init_;
}

void Session::setInitializeInfo(InitializeInfo info) {
  info.params = {}; // the hook has it; a session lives long and needs only the rest
  std::lock_guard lock(mu_);
  init_ = std::move(info);
}

void Session::setValue(const std::string& key, std::any value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

// Returns a copy of the slot, or an empty std::any when the key was never set.
std::any Session::value(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

// ---- output

void Server::Impl::log(const std::string& line) const {
  // An installed options.log gets the line as it is; otherwise a newline is added for standard
  // error.
  if (options.log) {
    options.log(line);
    return;
  }
  base::writeStderr(line + "\n");
}

// ---- dispatch

namespace {

struct RpcError {
  int code;
  std::string message;
};
using RpcResult = std::expected<ordered_json, RpcError>;

// Returns an empty string when obj is not an object or the member is missing or not a string, so a
// malformed clientInfo just yields empty fields.
std::string stringMember(const ordered_json& obj, const char* key) {
  if (!obj.is_object())
    return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ordered_json toolEntry(const Tool& t) {
  ordered_json e = {{"name", t.name}};
  if (!t.description.empty())
    e["description"] = t.description;
  // A tool without a schema is listed with {"type":"object"}.
  e["inputSchema"] = t.inputSchema.isNull() ? ordered_json{{"type", "object"}} : *t.inputSchema;
  if (!t.annotations.isNull())
    e["annotations"] = *t.annotations;
  return e;
}

// Wraps the text in a single text content item; isError is written only when true.
ordered_json toolResultJson(const ToolResult& r) {
  ordered_json out = {
      {"content", ordered_json::array({ordered_json{{"type", "text"}, {"text", r.text}}})}};
  if (r.isError)
    out["isError"] = true;
  return out;
}

RpcResult initialize(Server::Impl& s, const std::shared_ptr<Session>& session,
                     const JsonValue& params) {
  if (!params->is_object())
    return std::unexpected(RpcError{jsonrpc::kInvalidParams, "Invalid params"});
  InitializeInfo info;
  info.params = params;
  info.requestedVersion = stringMember(*params, "protocolVersion");
  const auto& known = supportedProtocolVersions();
  // A request for "2024-11-05" is answered with that version, while an unknown or missing version
  // gets "2025-11-25", the front of the list.
  info.protocolVersion = std::ranges::find(known, info.requestedVersion) != known.end()
                             ? info.requestedVersion
                             : std::string(latestProtocolVersion());
  if (auto ci = params->find("clientInfo"); ci != params->end()) {
    info.client.name = stringMember(*ci, "name");
    info.client.version = stringMember(*ci, "version");
    info.client.title = stringMember(*ci, "title");
    info.client.description = stringMember(*ci, "description");
    info.client.websiteUrl = stringMember(*ci, "websiteUrl");
  }
  // Stored before the hook runs, so the hook already sees an initialized session. The session
  // drops params, but info keeps them for the hook.
  session->setInitializeInfo(info);

  InitializedHook hook;
  {
    // The hook is copied under a shared lock and run unlocked. Run under mu, a hook that called
    // addTool or setInitializedHook would deadlock on the unique lock they take.
    std::shared_lock lock(s.mu);
    hook = s.hook;
  }
  if (hook) {
    try {
      hook(info, *session);
    } catch (const std::exception& e) {
      s.log(std::string("mcp: initialize hook failed: ") + e.what());
    } catch (...) {
      s.log("mcp: initialize hook failed");
    }
  }

  return ordered_json{{"protocolVersion", info.protocolVersion},
                      {"capabilities", {{"tools", {{"listChanged", true}}}}},
                      {"serverInfo", {{"name", s.name}, {"version", s.version}}}};
}

RpcResult callTool(Server::Impl& s, const std::shared_ptr<Session>& session,
                   const JsonValue& params, const base::Context& ctx,
                   base::Context::Clock::time_point arrived) {
  // params must be an object with a string name. arguments may be absent, which leaves
  // req.arguments null.
  if (!params->is_object())
    return std::unexpected(RpcError{jsonrpc::kInvalidParams, "Invalid params"});
  auto nameIt = params->find("name");
  if (nameIt == params->end() || !nameIt->is_string())
    return std::unexpected(RpcError{jsonrpc::kInvalidParams, "Invalid params: missing tool name"});

  ToolRequest req;
  req.name = nameIt->get<std::string>();
  if (auto a = params->find("arguments"); a != params->end())
    req.arguments = *a;
  req.session = session;
  req.ctx = ctx;
  req.arrived = arrived;

  ToolHandler handler;
  {
    std::shared_lock lock(s.mu);
    auto it = s.tools.find(req.name);
    if (it != s.tools.end())
      handler = it->second.second;
  }
  if (!handler)
    return toolResultJson(ToolResult::error("Tool " + req.name + " not found"));
  try {
    return toolResultJson(handler(req));
  } catch (const std::exception& e) {
    return std::unexpected(
        RpcError{jsonrpc::kInternalError, std::string("Internal error: ") + e.what()});
  } catch (...) {
    return std::unexpected(RpcError{jsonrpc::kInternalError, "Internal error"});
  }
}

} // namespace

std::shared_ptr<const std::string> Server::Impl::listTools() const {
  {
    std::shared_lock lock(mu);
    if (toolsList)
      return toolsList;
  }
  std::unique_lock lock(mu);
  if (!toolsList) {
    ordered_json list = ordered_json::array();
    for (const auto& [toolName, entry] : tools)
      list.push_back(toolEntry(entry.first));
    toolsList = std::make_shared<const std::string>(
        base::gojson::marshal(ordered_json{{"tools", std::move(list)}}) + "}");
  }
  return toolsList;
}

// Appends the shared part to head. The method is rvalue-only because head is moved out.
std::string Server::Impl::Frame::str() && {
  if (shared)
    head += *shared;
  return std::move(head);
}

std::optional<std::string> Server::Impl::handle(const std::shared_ptr<Session>& session,
                                                const jsonrpc::Message& msg) {
  auto frame = answer(session, msg);
  if (!frame)
    return std::nullopt;
  return std::move(*frame).str();
}

std::optional<Server::Impl::Frame> Server::Impl::answer(const std::shared_ptr<Session>& session,
                                                        const jsonrpc::Message& msg) {
  switch (msg.kind) {
  case jsonrpc::Kind::Invalid:
    return Frame{jsonrpc::errorFrame(msg)};
  case jsonrpc::Kind::Notification:
    if (msg.method == "notifications/cancelled")
      cancelCall(session, msg.params);
    // notifications/initialized and the like need no action here.
    return std::nullopt;
  case jsonrpc::Kind::Response:
    return std::nullopt;
  case jsonrpc::Kind::Request:
    break;
  }
  RpcResult r;
  if (msg.method == "initialize") {
    r = initialize(*this, session, msg.params);
  } else if (msg.method == "ping") {
    r = ordered_json::object();
  } else if (msg.method == "tools/list") {
    // The cached list travels as the Frame's shared part, so it is not copied for each answer
    // until str() is called.
    return Frame{jsonrpc::resultFrameHead(*msg.id), listTools()};
  } else if (msg.method == "tools/call") {
    // Reuses any record a transport made on arrival, so arrived still counts from then.
    auto call = beginCall(session, msg.id);
    // Erases the call on every way out of this branch, including the early returns below. It holds
    // references to session and msg.id, which outlive it.
    struct End {
      Server::Impl& s;
      const std::shared_ptr<Session>& session;
      const JsonValue& id;
      ~End() { s.endCall(session, id); }
    } end{*this, session, msg.id};
    // A call cancelled before it started is not run; one cancelled while it ran is not
    // answered: the client has stopped waiting for it.
    if (cancelled(*call))
      return std::nullopt;
    r = callTool(*this, session, msg.params, call->ctx, call->arrived);
    if (cancelled(*call))
      return std::nullopt;
  } else {
    r = std::unexpected(RpcError{jsonrpc::kMethodNotFound, "Method not found"});
  }
  // msg.id is a string or number here, since parse makes a Request only with a valid id.
  if (!r)
    return Frame{jsonrpc::errorFrame(*msg.id, r.error().code, r.error().message)};
  return Frame{jsonrpc::resultFrame(*msg.id, *r)};
}

// ---- cancellation

namespace {

// Keyed by the session's address and the id's JSON text, so equal ids from different sessions do
// not collide, and 1 and "1" are different calls.
std::pair<const Session*, std::string> callKey(const std::shared_ptr<Session>& session,
                                               const JsonValue& id) {
  return {session.get(), id->dump()};
}

} // namespace

std::shared_ptr<Server::Impl::Call> Server::Impl::beginCall(const std::shared_ptr<Session>& session,
                                                            const JsonValue& id) {
  std::lock_guard lock(callsMu);
  // operator[] makes an empty slot on first use, and the Call is created only then, so a second
  // beginCall for the same key returns the first record. Its context is a child of the session's,
  // so closing the session cancels it too.
  auto& call = calls[callKey(session, id)];
  if (!call)
    call = std::make_shared<Call>(Call{base::withCancel(session->context())});
  return call;
}

void Server::Impl::endCall(const std::shared_ptr<Session>& session, const JsonValue& id) {
  std::lock_guard lock(callsMu);
  // After this, a notifications/cancelled for the id finds nothing and is ignored.
  calls.erase(callKey(session, id));
}

// Read under callsMu because cancelCall sets the flag from another thread.
bool Server::Impl::cancelled(const Call& call) {
  std::lock_guard lock(callsMu);
  return call.cancelled;
}

void Server::Impl::cancelCall(const std::shared_ptr<Session>& session, const JsonValue& params) {
  if (!params->is_object())
    return;
  auto id = params->find("requestId");
  // Malformed cancellations are ignored: params must be an object with a string or integer
  // requestId.
  if (id == params->end() || !(id->is_string() || id->is_number_integer()))
    return;
  std::lock_guard lock(callsMu);
  auto it = calls.find(callKey(session, JsonValue(*id)));
  if (it == calls.end())
    return; // finished already, or never known: nothing to do
  // The flag keeps the result from being answered; cancelling ctx lets a handler that watches it
  // stop early.
  it->second->cancelled = true;
  it->second->ctx.cancel();
}

// ---- Server

Server::Server(std::string name, std::string version, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(name);
  impl_->version = std::move(version);
  impl_->options = std::move(options);
  if (impl_->options.toolWorkers == 0)
    impl_->options.toolWorkers = 1;
}

Server::~Server() = default;

const std::string& Server::name() const {
  return impl_->name;
}
const std::string& Server::version() const {
  return impl_->version;
}

void Server::addTool(Tool tool, ToolHandler handler) {
  std::unique_lock lock(impl_->mu);
  std::string key = tool.name;
  impl_->tools.insert_or_assign(std::move(key),
                                std::make_pair(std::move(tool), std::move(handler)));
  // Dropping the cached list makes the next tools/list marshal the registry again.
  impl_->toolsList.reset();
}

std::vector<Tool> Server::tools() const {
  std::shared_lock lock(impl_->mu);
  std::vector<Tool> out;
  out.reserve(impl_->tools.size());
  for (const auto& [name, entry] : impl_->tools)
    out.push_back(entry.first);
  return out;
}

void Server::setInitializedHook(InitializedHook hook) {
  std::unique_lock lock(impl_->mu);
  impl_->hook = std::move(hook);
}

std::optional<std::string> Server::handle(const std::shared_ptr<Session>& session,
                                          std::string_view frame) {
  return impl_->handle(session, jsonrpc::parse(frame));
}

} // namespace mcp
