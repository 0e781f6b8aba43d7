// The keys of the playback: which ones the window takes from any widget, and
// what each one asks for.
#pragma once

#include <Qt>

namespace tovali::shell {

enum class PlaybackKey {
  None,
  PlayPause,
  Screenshot,
  Fullscreen,
  Leave,         // Escape: out of video-only or window full screen
  Seek,          // 5 seconds
  SeekMinute,    // 60 seconds
  BufferedStep,  // to the next buffered seek point
  SceneStep,     // to the next scene change
};

struct PlaybackKeyAction {
  PlaybackKey key = PlaybackKey::None;
  int direction = 0;  // -1 back, +1 forward, for steps and seeks
};

// What this key with these modifiers asks for; None when it is no
// playback key.
PlaybackKeyAction playbackKeyAction(int key, Qt::KeyboardModifiers held);

// Whether the window takes this key before the widget with the focus does:
// a playback key, not held with Control unless it is Control+Alt+arrow.
bool windowTakesKey(int key, Qt::KeyboardModifiers held);

}  // namespace tovali::shell
