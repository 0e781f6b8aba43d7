#include "app/request.h"

#include "base/json.h"
#include "base/paths.h"

namespace tovali::app {

Result<request> decode_request(std::string_view text) {
  auto parsed = json::parse(text);
  // The parser's description quotes the text it stopped at.
  if (!parsed) return fail("not valid JSON");
  const json::Json& object = *parsed;
  if (!object.is_object()) {
    return fail("json: cannot read a command: expected object, got " +
                std::string(object.type_name()));
  }
  request r;
  for (auto status : {json::read(object, "query", r.Query),
                      json::read(object, "action", r.Action),
                      json::read(object, "path", r.Path),
                      json::read(object, "destination", r.Destination),
                      json::read(object, "enabled", r.Enabled),
                      json::read(object, "paths", r.Paths),
                      json::read(object, "buffered", r.Buffered),
                      json::read(object, "playing", r.Playing),
                      json::read(object, "session", r.Session),
                      json::read(object, "position", r.Position),
                      json::read(object, "duration", r.Duration),
                      json::read(object, "direction", r.Direction),
                      json::read(object, "loaded", r.Loaded)}) {
    if (!status) return fail(status.error());
  }
  if (auto it = object.find("config"); it != object.end() && !it->is_null()) {
    auto config = remote::config_from_json(*it);
    if (!config) return fail(config.error());
    r.Config = *config;
  }
  for (const std::string* text : {&r.Path, &r.Destination, &r.Config.Source, &r.Config.Host,
                                  &r.Config.User, &r.Config.Path}) {
    if (auto refused = paths::refuse_nul(*text); !refused) {
      return fail(Error::with_payload(refused.error().text(), NulInCommand{}));
    }
  }
  for (const auto& path : r.Paths) {
    if (auto refused = paths::refuse_nul(path); !refused) {
      return fail(Error::with_payload(refused.error().text(), NulInCommand{}));
    }
  }
  return r;
}

}  // namespace tovali::app
