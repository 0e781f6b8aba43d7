// The test binary stands in for the core: it records every command the
// shell sends through the core link, and plays videos as libmpv would
// report them.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include "shell/player/local_playback.h"

class TovaliController;
class TovaliCoreLink;

// Commands sent since the last take, oldest first.
QList<QJsonObject> takeCommands();
// The link whose commands are recorded.
TovaliCoreLink* testLink();
// A controller with its menu and window but no player, as the tests need it.
TovaliController* makeController();
// A video loaded and at these figures; with a session, the core's "play"
// event for it comes first.
void playFrom(TovaliController* controller, const QString& session, const TovaliLocalPlayback::Figures& figures);
// libmpv says the file ended.
void stopPlaying(TovaliController* controller);
