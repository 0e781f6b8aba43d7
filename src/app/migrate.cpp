#include "app/migrate.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"

namespace tovali::app {
namespace {

Status MigrateFile(const std::string& home, const std::string& old_name,
                    const std::string& new_name) {
  const std::string from = paths::Join({home, old_name});
  const std::string to = paths::Join({home, new_name});
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return {};
  if (errno != ENOENT) return Fail(errors::FromErrno(errno, "lstat", to));
  if (::lstat(from.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::FromErrno(errno, "lstat", from));
  }
  if (!S_ISREG(info.st_mode)) {
    return Fail("cannot migrate " + old_name + ": expected a regular settings file");
  }
  if (::chmod(from.c_str(), 0600) != 0) return Fail(errors::FromErrno(errno, "chmod", from));
  auto renamed = files::RenameExclusive(from, to);
  if (!renamed && renamed.error().Kind() != ErrorKind::kExists) {
    return Fail(Error::Wrap("migrate " + old_name, renamed.error()));
  }
  return {};
}

}  // namespace

Result<std::string> MigrateBramel(const std::string& cache_root, const std::string& home) {
  for (auto [old_name, new_name] : {std::pair{".bramel.json", ".tovali.json"},
                                    std::pair{".bramel_known_hosts", ".tovali_known_hosts"}}) {
    if (auto moved = MigrateFile(home, old_name, new_name); !moved) return Fail(moved.error());
  }
  const std::string tovali = paths::Join({cache_root, "Tovali"});
  const std::string bramel = paths::Join({cache_root, "Bramel"});
  struct stat info {};
  if (::stat(tovali.c_str(), &info) != 0 && errno == ENOENT && ::stat(bramel.c_str(), &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    return bramel;
  }
  return tovali;
}

}  // namespace tovali::app
