#include "shell/window/playback_keys.h"

namespace tovali::shell {

PlaybackKeyAction playbackKeyAction(int key, Qt::KeyboardModifiers held) {
  const bool command = held & Qt::ControlModifier;
  const bool option = held & Qt::AltModifier;
  const bool shift = held & Qt::ShiftModifier;
  switch (key) {
    case Qt::Key_Space: return {PlaybackKey::PlayPause};
    case Qt::Key_S: return {PlaybackKey::Screenshot};
    case Qt::Key_F: return {PlaybackKey::Fullscreen};
    case Qt::Key_Escape: return {PlaybackKey::Leave};
    case Qt::Key_Left:
    case Qt::Key_Right: {
      const int direction = key == Qt::Key_Left ? -1 : 1;
      if (command && option) return {PlaybackKey::BufferedStep, direction};
      if (option && shift) return {PlaybackKey::SceneStep, direction};
      if (option) return {PlaybackKey::SeekMinute, direction};
      if (shift) return {PlaybackKey::BufferedStep, direction};
      return {PlaybackKey::Seek, direction};
    }
    default: return {};
  }
}

bool windowTakesKey(int key, Qt::KeyboardModifiers held) {
  const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right;
  const bool playback = arrow || key == Qt::Key_Space || key == Qt::Key_S || key == Qt::Key_F || key == Qt::Key_Escape;
  const bool allowed = !(held & Qt::ControlModifier) || (arrow && (held & Qt::AltModifier));
  return playback && allowed;
}

}  // namespace tovali::shell
