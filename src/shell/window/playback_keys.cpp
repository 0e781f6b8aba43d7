#include "shell/window/playback_keys.h"

namespace tovali::shell {
namespace {

constexpr Qt::KeyboardModifiers kNone{};
constexpr Qt::KeyboardModifiers kAlt{Qt::AltModifier};
constexpr Qt::KeyboardModifiers kShift{Qt::ShiftModifier};
constexpr Qt::KeyboardModifiers kAltShift{Qt::AltModifier | Qt::ShiftModifier};
constexpr Qt::KeyboardModifiers kControlAlt{Qt::ControlModifier | Qt::AltModifier};

constexpr PlaybackKeyBinding kKeys[] = {
    {Qt::Key_Space, kNone, {PlaybackKey::PlayPause}, "Playback", "Space", "Play or pause"},
    {Qt::Key_N, kNone, {PlaybackKey::OtherVideo, 1}, "Playback", "N", "Next video in the folder"},
    {Qt::Key_P, kNone, {PlaybackKey::OtherVideo, -1}, "Playback", "P", "Previous video in the folder"},
    {Qt::Key_S, kNone, {PlaybackKey::Screenshot}, "Playback", "S", "Screenshot"},

    {Qt::Key_Left, kControlAlt, {PlaybackKey::BufferedStep, -1}, "Seeking", "Ctrl+Alt+←", "Previous buffered point"},
    {Qt::Key_Right, kControlAlt, {PlaybackKey::BufferedStep, 1}, "Seeking", "Ctrl+Alt+→", "Next buffered point"},
    {Qt::Key_Left, kAltShift, {PlaybackKey::SceneStep, -1}, "Seeking", "Alt+Shift+←", "Previous scene"},
    {Qt::Key_Right, kAltShift, {PlaybackKey::SceneStep, 1}, "Seeking", "Alt+Shift+→", "Next scene"},
    {Qt::Key_Left, kAlt, {PlaybackKey::SeekMinute, -1}, "Seeking", "Alt+←", "Back 1 minute"},
    {Qt::Key_Right, kAlt, {PlaybackKey::SeekMinute, 1}, "Seeking", "Alt+→", "Ahead 1 minute"},
    {Qt::Key_Left, kShift, {PlaybackKey::BufferedStep, -1}, "Seeking", "Shift+←", "Previous buffered point"},
    {Qt::Key_Right, kShift, {PlaybackKey::BufferedStep, 1}, "Seeking", "Shift+→", "Next buffered point"},
    {Qt::Key_Left, kNone, {PlaybackKey::Seek, -1}, "Seeking", "←", "Back 5 seconds"},
    {Qt::Key_Right, kNone, {PlaybackKey::Seek, 1}, "Seeking", "→", "Ahead 5 seconds"},

    {Qt::Key_F, kNone, {PlaybackKey::Fullscreen}, "Window", "F", "Full screen"},
    {Qt::Key_F11, kNone, {PlaybackKey::Fullscreen}, "Window", "F11", "Full screen"},
    {Qt::Key_Escape, kNone, {PlaybackKey::Leave}, "Window", "Esc", "Leave full screen or this list"},
    {Qt::Key_Question, kNone, {PlaybackKey::Shortcuts}, "Window", "?", "Show the keyboard shortcuts"},
    {Qt::Key_F1, kNone, {PlaybackKey::Shortcuts}, "Window", "F1", "Show the keyboard shortcuts"},
};

const PlaybackKeyBinding* find(int key, Qt::KeyboardModifiers held) {
  for (const PlaybackKeyBinding& binding : kKeys) {
    if (binding.key == key && (held & binding.needs) == binding.needs) return &binding;
  }
  return nullptr;
}

}  // namespace

std::span<const PlaybackKeyBinding> playbackKeys() { return kKeys; }

PlaybackKeyAction playbackKeyAction(int key, Qt::KeyboardModifiers held) {
  const PlaybackKeyBinding* binding = find(key, held);
  return binding ? binding->action : PlaybackKeyAction{};
}

bool windowTakesKey(int key, Qt::KeyboardModifiers held) {
  const PlaybackKeyBinding* binding = find(key, held);
  if (!binding) return false;
  return !(held & Qt::ControlModifier) || (binding->needs & Qt::ControlModifier);
}

}  // namespace tovali::shell
