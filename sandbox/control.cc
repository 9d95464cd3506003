#include "control.h"

#include <array>
#include <string>

#include "json/json.h"

namespace kelto::sandbox {
namespace {

Answer invalid(std::string_view message) {
  return errorAnswer(400, "INVALID_REQUEST", message);
}

json::Value count(std::uint64_t n) {
  return json::Value::number(std::to_string(n));
}

Answer faults(const httplib::Request& req, State& state) {
  auto parsed = parseFault(req.body);
  if (!parsed) return invalid(parsed.error());
  std::size_t queued = state.queueFault(parsed->service, std::move(parsed->fault));
  json::Value data = json::Value::object();
  data.add("queued", count(queued));
  return dataAnswer(json::write(data));
}

Answer catalogue(const httplib::Request& req, State& state) {
  auto doc = json::parse(req.body);
  static constexpr std::array<std::string_view, 1> kFields = {"publicationStatus"};
  auto bound = doc ? json::bind(*doc, kFields, json::Mode::Strict) : std::nullopt;
  const json::Value* status = bound ? (*bound)[0] : nullptr;
  if (status == nullptr || !status->isString() ||
      (status->text() != "published" && status->text() != "scope_draft")) {
    return invalid(
        R"(the body must be {"publicationStatus":"published"} or {"publicationStatus":"scope_draft"})");
  }
  state.setDraft(status->text() == "scope_draft");
  json::Value data = json::Value::object();
  data.add("publicationStatus", *status);
  return dataAnswer(json::write(data));
}

Answer requests(const httplib::Request& req, const State& state) {
  for (const auto& [name, value] : req.params) {
    if (name != "route" && name != "server") return invalid("unknown query parameter " + name);
  }
  std::optional<ServiceId> service;
  if (req.has_param("server")) {
    service = serviceByName(req.get_param_value("server"));
    if (!service) return invalid(R"(server must be "api", "corvane" or "qiv")");
  }
  json::Value data = json::Value::object();
  if (req.has_param("route")) {
    auto route = parseRoute(req.get_param_value("route"));
    if (!route) return invalid(R"(route must be "METHOD /path", optionally ending in "*")");
    ServiceId id = service.value_or(ServiceId::Api);
    data.add("server", json::Value::string(std::string(serviceName(id))))
        .add("route", json::Value::string(route->text()))
        .add("count", count(state.seen(id, *route)));
    return dataAnswer(json::write(data));
  }
  json::Value list = json::Value::array();
  for (const auto& seen : state.seenAll()) {
    if (service && seen.service != *service) continue;
    json::Value item = json::Value::object();
    item.add("server", json::Value::string(std::string(serviceName(seen.service))))
        .add("route", json::Value::string(seen.method + " " + seen.path))
        .add("count", count(seen.count));
    list.push(std::move(item));
  }
  data.add("requests", std::move(list));
  return dataAnswer(json::write(data));
}

}  // namespace

Answer control(const httplib::Request& req, State& state) {
  auto is = [&req](std::string_view method, std::string_view path) {
    return req.path == path && req.method == method;
  };
  if (is("POST", "/_sandbox/faults")) return faults(req, state);
  if (is("POST", "/_sandbox/catalogue")) return catalogue(req, state);
  if (is("GET", "/_sandbox/requests")) return requests(req, state);
  if (is("POST", "/_sandbox/reset")) {
    state.reset();
    json::Value data = json::Value::object();
    data.add("reset", json::Value::boolean(true));
    return dataAnswer(json::write(data));
  }
  for (std::string_view path :
       {"/_sandbox/faults", "/_sandbox/catalogue", "/_sandbox/requests", "/_sandbox/reset"}) {
    if (req.path == path) return errorAnswer(405, "METHOD_NOT_ALLOWED", "method not allowed on this path");
  }
  return errorAnswer(404, "NOT_FOUND", "no such control endpoint");
}

}  // namespace kelto::sandbox
