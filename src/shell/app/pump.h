// The shell's half of the bridge: commands leave through the bridge
// transport, events arrive through deliverEvent and reach the controller on
// the GUI thread.
#pragma once

#include "shell/link/transport.h"

class TovaliController;

// Hands each command to the core's entry point. GUI thread only.
class TovaliBridgeTransport : public TovaliLinkTransport {
 public:
  void send(const QByteArray& command) override;
};

// Makes this controller the receiver of every later event. Set once, before
// the loop starts.
void installController(TovaliController* controller);

// Parses one event on the calling thread and queues it for the controller on
// the GUI thread, in call order. Text that is not a JSON object is dropped.
void deliverEvent(const char* text);

// Runs the application loop until the window closes.
void runShell(const char* open, const char* smoke, const char* report, const char* snapshot);
