# The WebDAV source, on the HTTP client of the HTTP video source; expat reads
# the folder listings.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)

target_sources(tovali_remote PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/webdav.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webdav_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webdav_listing.cpp
)
target_link_libraries(tovali_remote PRIVATE PkgConfig::EXPAT)
target_compile_definitions(tovali_remote PRIVATE TOVALI_WITH_WEBDAV)
