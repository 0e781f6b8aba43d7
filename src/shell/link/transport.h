// How a command's text reaches the core: the bridge in the program, a
// recorder in tests.
#pragma once

#include <QByteArray>

class TovaliLinkTransport {
 public:
  virtual ~TovaliLinkTransport() = default;
  // One command as compact JSON text. GUI thread only.
  virtual void send(const QByteArray& command) = 0;
};
