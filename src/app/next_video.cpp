// Next and previous: the neighbours of the playing video in the listing it
// was chosen from.
#include <algorithm>

#include "app/app.h"

namespace tovali::app {

void App::PlayNext(int direction) {
  if (direction != 1 && direction != -1) return;
  remote::FsPtr source;
  remote::Entry neighbour;
  {
    MutexLock lock(mu_);
    // A source change ends the playback and its listing with it.
    if (!seek_ || !fs_) return;
    const std::string& playing = seek_->File().entry.path;
    auto at = std::find_if(playlist_.begin(), playlist_.end(),
                           [&playing](const remote::Entry& entry) { return entry.path == playing; });
    if (at == playlist_.end()) return;
    const auto index = (at - playlist_.begin()) + direction;
    if (index < 0 || index >= static_cast<std::ptrdiff_t>(playlist_.size())) return;
    source = fs_;
    neighbour = playlist_[static_cast<std::size_t>(index)];
  }
  PlayEntry(source, neighbour);
}

}  // namespace tovali::app
