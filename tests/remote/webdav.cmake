# The Apache WebDAV fixture, shared by these tests and the end-to-end tests.
add_library(tovali_fixture_apache_dav STATIC ${CMAKE_SOURCE_DIR}/tests/fixtures/apache_dav.cpp)
target_link_libraries(tovali_fixture_apache_dav PUBLIC tovali_fixture_ports)
target_include_directories(tovali_fixture_apache_dav PUBLIC ${CMAKE_SOURCE_DIR}/tests)

tovali_test(webdav_unit_test LABEL unit
  SOURCES webdav_listing_test.cpp webdav_config_test.cpp
  LIBS tovali_remote)

tovali_test(webdav_test LABEL integration
  SOURCES webdav_test.cpp webdav_hostile_test.cpp
  LIBS tovali_remote tovali_fixture_apache_dav)
