#include "native/native.h"

#include <cstdlib>
#include <cstring>

#include "native/bridge.h"

namespace tovali::native {
namespace {

// Set before the shell's loop starts and read only on the main thread.
std::function<void(std::string_view)>& Handler() {
  static std::function<void(std::string_view)> instance;
  return instance;
}

// A NUL-terminated heap copy the callee may only borrow.
char* Copy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) std::abort();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

void Emit(const json::Json& event) {
  // An event already written as text (see app/events.h) is borrowed as it is.
  if (event.is_string()) {
    tovali_emit(event.get_ref<const std::string&>().c_str());
    return;
  }
  auto text = json::Encode(event);
  if (!text) return;
  char* owned = Copy(*text);
  tovali_emit(owned);
  std::free(owned);
}

void SetHandler(std::function<void(std::string_view)> fn) { Handler() = std::move(fn); }

void Run(const std::string& open, const std::string& smoke, const std::string& report,
         const std::string& snapshot) {
  char* values[] = {Copy(open), Copy(smoke), Copy(report), Copy(snapshot)};
  tovali_run(values[0], values[1], values[2], values[3]);
  for (char* value : values) std::free(value);
}

}  // namespace tovali::native

extern "C" void tovali_action(const char* command) {
  std::string text(command ? command : "");
  auto& handle = tovali::native::Handler();
  if (handle) handle(text);
}
