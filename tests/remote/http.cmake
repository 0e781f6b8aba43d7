# The nginx fixture, shared by these tests, the end-to-end tests and the benchmarks.
add_library(tovali_nginx_fixture STATIC ${CMAKE_SOURCE_DIR}/tests/fixtures/nginx.cpp)
target_link_libraries(tovali_nginx_fixture PUBLIC tovali_fixture_ports)
target_include_directories(tovali_nginx_fixture PUBLIC ${CMAKE_SOURCE_DIR}/tests)

tovali_test(http_unit_test LABEL unit
  SOURCES http_url_test.cpp http_filename_test.cpp http_content_range_test.cpp
  LIBS tovali_remote)

tovali_test(http_nginx_test LABEL integration
  SOURCES http_client_test.cpp http_file_test.cpp http_nginx_locations.cpp
  LIBS tovali_remote tovali_nginx_fixture)
