// The kinds table as the core sends it with its saved sources, for tests
// that show or choose saved sources.
#pragma once

#include <QJsonArray>
#include <QJsonObject>

inline QJsonArray testSourceKinds() {
  auto kind = [](const char* protocol, const char* title, int port, bool readOnly, const char* route) {
    return QJsonObject{{"protocol", protocol}, {"title", title},      {"port", port},
                       {"readonly", readOnly}, {"route", route}};
  };
  return {kind("sftp", "SFTP", 22, false, "server"),         kind("ftp", "FTP", 21, false, "server"),
          kind("filebrowser", "File Browser", 0, false, "server"), kind("http", "HTTP", 0, true, "video-url"),
          kind("https", "HTTPS", 0, true, "video-url"),      kind("torrent", "Torrent", 0, true, "torrent"),
          kind("smb", "SMB", 445, false, "server")};
}
