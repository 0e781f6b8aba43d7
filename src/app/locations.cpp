#include "app/locations.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/paths.h"

namespace tovali::app {

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) return user->pw_dir;
  return "";
}

std::string CacheFolder(const std::string& home) {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
  if (home.empty()) return "";
  return paths::Join({home, ".cache"});
}

std::string ExecutablePath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string FfmpegBeside(const std::string& executable) {
  if (!executable.empty()) {
    std::string beside = paths::Join({paths::Dir(executable), "ffmpeg"});
    struct stat info {};
    if (::lstat(beside.c_str(), &info) == 0) return beside;
  }
  return "/usr/bin/ffmpeg";
}

}  // namespace tovali::app
