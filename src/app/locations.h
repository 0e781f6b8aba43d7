// Where the program finds its folders and ffmpeg on this system.
#pragma once

#include <string>

namespace tovali::app {

// $HOME, else the password database's entry; empty when neither is known.
std::string HomeFolder();
// $XDG_CACHE_HOME when absolute, else <home>/.cache; empty without a home.
std::string CacheFolder(const std::string& home);
// The running executable's absolute path.
std::string ExecutablePath();
// "ffmpeg" in the executable's folder when a file of that name exists there
// (of any kind), else the system's /usr/bin/ffmpeg.
std::string FfmpegBeside(const std::string& executable);

}  // namespace tovali::app
