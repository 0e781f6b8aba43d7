// The keys of the playback: one table of every key the window takes from any
// widget, what each asks for, and how the shortcut overlay names it. The
// overlay is drawn from this table, so it cannot miss a key.
#pragma once

#include <Qt>
#include <span>

namespace tovali::shell {

enum class PlaybackKey {
  None,
  PlayPause,
  Screenshot,
  Fullscreen,
  Leave,         // Escape: out of the shortcut overlay, video-only or window full screen
  Seek,          // 5 seconds
  SeekMinute,    // 60 seconds
  BufferedStep,  // to the next buffered seek point
  SceneStep,     // to the next scene change
  OtherVideo,    // the next or previous video of the listing
  Shortcuts,     // the shortcut overlay
};

struct PlaybackKeyAction {
  PlaybackKey key = PlaybackKey::None;
  int direction = 0;  // -1 back, +1 forward, for steps, seeks and videos
};

// One row of the table: the key, the modifiers it needs held (others held
// too do not stop it), what it asks for, and its words in the overlay.
struct PlaybackKeyBinding {
  int key;
  Qt::KeyboardModifiers needs;
  PlaybackKeyAction action;
  const char* group;  // the overlay's heading
  const char* keys;   // how the key is written
  const char* what;   // what it does
};

// Every key, in the order the overlay shows them. A key with several rows
// takes the first whose modifiers are all held, so the rows needing more
// modifiers come first.
std::span<const PlaybackKeyBinding> playbackKeys();

// What this key with these modifiers asks for; None when it is no
// playback key.
PlaybackKeyAction playbackKeyAction(int key, Qt::KeyboardModifiers held);

// Whether the window takes this key before the widget with the focus does:
// a playback key, not held with Control unless its row needs Control.
bool windowTakesKey(int key, Qt::KeyboardModifiers held);

}  // namespace tovali::shell
