#include "http_nginx_locations.h"

#include <string>

namespace tovali::testing {

std::string http_test_locations(const Nginx& nginx) {
  const std::string root = nginx.root();
  const std::string here = "http://127.0.0.1:" + std::to_string(nginx.port());
  const std::string other = "http://127.0.0.1:" + std::to_string(nginx.other_port());
  const std::string tls = "https://127.0.0.1:" + std::to_string(nginx.tls_port());
  std::string l;
  auto alias = [&](const std::string& prefix, const std::string& extra) {
    l += "    location " + prefix + " { alias " + root + "/; " + extra + " }\n";
  };
  alias("/auth/", "auth_basic \"Videos\"; auth_basic_user_file " + nginx.password_file() + ";");
  alias("/noranges/", "max_ranges 0;");
  alias("/noetag/", "etag off;");
  alias("/gzip/", "add_header Content-Encoding gzip;");
  alias("/slow/", "limit_rate 65536;");
  alias("/cd/backslash/", "add_header Content-Disposition 'attachment; filename=\"..\\x\\movie.mp4\"';");
  alias("/cd/plain/", "add_header Content-Disposition 'attachment; filename=clip.mkv';");
  alias("/cd/extended/", "add_header Content-Disposition \"attachment; filename*=UTF-8''caf%C3%A9.mp4\";");
  alias("/cd/empty/", "add_header Content-Disposition 'attachment; filename=\"\"';");
  alias("/cd/broken/", "add_header Content-Disposition 'attachment; filename';");
  alias("/cd/dots/", "add_header Content-Disposition 'attachment; filename=\"..\"';");

  // Hand-made 206 answers for the checks of Content-Range and validators.
  auto crafted = [&](const std::string& name, const std::string& headers, const std::string& body) {
    l += "    location /crafted/" + name + "/ { default_type video/mp4; " + headers + " return 206 \"" + body +
         "\"; }\n";
  };
  // Each stands for a whole file of ten bytes, as the probe's first-bytes
  // range covers it.
  const std::string ten = "0123456789";
  crafted("ok", "add_header Content-Range 'bytes 0-9/10';", ten);
  crafted("star", "add_header Content-Range 'bytes 0-9/*';", ten);
  crafted("two", "add_header Content-Range 'bytes 0-1/10';", "xy");
  crafted("length", "add_header Content-Range 'bytes 0-9/10';", ten + "x");
  crafted("unit", "add_header Content-Range 'items 0-9/10';", ten);
  crafted("missing", "", ten);
  crafted("weak", "add_header Content-Range 'bytes 0-9/10'; add_header ETag 'W/\"v1\"';", ten);
  crafted("strong", "add_header Content-Range 'bytes 0-9/10'; add_header ETag '\"v1\"';", ten);
  crafted("rfc850",
          "add_header Content-Range 'bytes 0-9/10'; add_header Last-Modified 'Sunday, 06-Nov-94 08:49:37 GMT';",
          ten);
  // A server that answers a range covering the whole file with the whole
  // file, and a range of its first byte with that byte.
  l += "    location /crafted/whole/ { default_type video/mp4; if ($http_range = 'bytes=0-0') { "
       "add_header Content-Range 'bytes 0-0/10'; return 206 '0'; } return 200 '" + ten + "'; }\n";
  crafted("asctime",
          "add_header Content-Range 'bytes 0-9/10'; add_header Last-Modified 'Sun Nov  6 08:49:37 1994';", ten);

  for (int code : {403, 404, 500, 503}) {
    l += "    location = /status/" + std::to_string(code) + " { return " + std::to_string(code) + "; }\n";
  }
  l += "    location = /digest { add_header WWW-Authenticate 'Digest realm=\"v\", nonce=\"1\"' always; return 401; }\n";
  l += "    location = /basic-upper { add_header WWW-Authenticate 'BASIC realm=\"v\"' always; return 401; }\n";

  auto redirect = [&](const std::string& name, const std::string& to) {
    l += "    location = /redirect/" + name + " { return 302 " + to + "; }\n";
  };
  redirect("same", "/video.mp4");
  redirect("same-auth", "/auth/video.mp4");
  redirect("other", other + "/video.mp4");
  redirect("other-auth", other + "/auth/video.mp4");
  redirect("to-https", tls + "/video.mp4");
  redirect("to-http", here + "/video.mp4");
  redirect("userinfo", "http://viewer:x@127.0.0.1:" + std::to_string(nginx.port()) + "/video.mp4");
  redirect("ftp", "ftp://127.0.0.1/video.mp4");
  for (int hop = 1; hop <= 11; ++hop) {
    const std::string next = hop == 11 ? "/video.mp4" : "/hop/" + std::to_string(hop + 1);
    l += "    location = /hop/" + std::to_string(hop) + " { return 302 " + next + "; }\n";
  }
  return l;
}

}  // namespace tovali::testing
