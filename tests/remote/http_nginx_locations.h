// The nginx locations the HTTP tests read from.
#pragma once

#include <string>

#include "fixtures/nginx.h"

namespace tovali::testing {

// Locations: static files with ranges, strong ETag and Last-Modified at "/";
// /auth/ (Basic), /noranges/ (max_ranges 0), /noetag/, /gzip/, /slow/,
// /cd/<case>/ (Content-Disposition), /crafted/<case>/ (hand-made 206 answers),
// /status/<code>, /digest, /basic-upper, /redirect/<case>, /hop/<n> (n up to
// 11, then the video).
std::string http_test_locations(const Nginx& nginx);

}  // namespace tovali::testing
