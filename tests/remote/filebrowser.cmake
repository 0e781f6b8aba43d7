# The File Browser server double, shared by these tests and the end-to-end tests.
add_library(tovali_filebrowser_fixture STATIC ${CMAKE_SOURCE_DIR}/tests/fixtures/filebrowser_server.cpp)
target_link_libraries(tovali_filebrowser_fixture PUBLIC tovali_base tovali_fixture_ports)
target_include_directories(tovali_filebrowser_fixture PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)

tovali_test(filebrowser_unit_test LABEL unit
  SOURCES filebrowser_api_test.cpp
  LIBS tovali_remote)

tovali_test(filebrowser_server_test LABEL integration
  SOURCES filebrowser_test.cpp
  LIBS tovali_remote tovali_filebrowser_fixture)
