// The two C functions the core calls into the shell.
#include "native/bridge.h"

#include "shell/app/pump.h"

extern "C" void tovali_run(const char* open, const char* smoke, const char* report, const char* snapshot) {
  runShell(open ? open : "", smoke ? smoke : "", report ? report : "", snapshot ? snapshot : "");
}

extern "C" void tovali_emit(const char* event) { deliverEvent(event); }
