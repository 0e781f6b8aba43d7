# The HTTP video source and the HTTP client it shares with the File Browser source.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

target_sources(tovali_remote PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_filename.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_transfer.cpp
)
target_link_libraries(tovali_remote PUBLIC PkgConfig::CURL)
target_compile_definitions(tovali_remote PRIVATE TOVALI_WITH_HTTP)
