#include "app/request.h"

#include "base/json.h"
#include "base/paths.h"

namespace tovali::app {

Result<Request> DecodeRequest(std::string_view text) {
  auto parsed = json::parse(text);
  // The parser's description quotes the text it stopped at.
  if (!parsed) return fail("not valid JSON");
  const json::Json& object = *parsed;
  if (!object.is_object()) {
    return fail("json: cannot read a command: expected object, got " +
                std::string(object.type_name()));
  }
  Request r;
  for (auto status : {json::read(object, "query", r.query),
                      json::read(object, "action", r.action),
                      json::read(object, "path", r.path),
                      json::read(object, "destination", r.destination),
                      json::read(object, "enabled", r.enabled),
                      json::read(object, "paths", r.paths),
                      json::read(object, "buffered", r.buffered),
                      json::read(object, "playing", r.playing),
                      json::read(object, "session", r.session),
                      json::read(object, "position", r.position),
                      json::read(object, "duration", r.duration),
                      json::read(object, "direction", r.direction),
                      json::read(object, "loaded", r.loaded)}) {
    if (!status) return fail(status.error());
  }
  if (auto it = object.find("config"); it != object.end() && !it->is_null()) {
    auto config = remote::ConfigFromJson(*it);
    if (!config) return fail(config.error());
    r.config = *config;
  }
  std::vector<const std::string*> names = {&r.path, &r.destination, &r.config.source,
                                           &r.config.host, &r.config.user, &r.config.path};
  for (const auto& path : r.paths) names.push_back(&path);
  for (const std::string* name : names) {
    if (auto refused = paths::refuse_nul(*name); !refused) {
      return fail(Error::with_payload(refused.error().text(), NulInCommand{}));
    }
  }
  return r;
}

}  // namespace tovali::app
