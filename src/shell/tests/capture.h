// The test binary stands in for the core: it captures every command the
// shell sends through tovali_action.
#pragma once

#include <QJsonObject>
#include <QList>

class TovaliController;

// Commands sent since the last take, oldest first.
QList<QJsonObject> takeCommands();
// A controller with its menu and window but no player, as the tests need it.
TovaliController* makeController();
