add_library(tovali_fixture_vsftpd STATIC ${CMAKE_SOURCE_DIR}/tests/fixtures/vsftpd.cpp)
target_link_libraries(tovali_fixture_vsftpd PUBLIC tovali_fixture_ports)
target_include_directories(tovali_fixture_vsftpd PUBLIC ${CMAKE_SOURCE_DIR}/tests/fixtures)

tovali_test(ftp_listing_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftp_listing_test.cpp
  LIBS tovali_remote)
tovali_test(ftp_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftp_test.cpp
  LIBS tovali_remote tovali_fixture_vsftpd)

add_library(tovali_fixture_hostile_ftp STATIC ${CMAKE_SOURCE_DIR}/tests/fixtures/hostile_ftp.cpp)
target_link_libraries(tovali_fixture_hostile_ftp PUBLIC Threads::Threads)
target_include_directories(tovali_fixture_hostile_ftp PUBLIC ${CMAKE_SOURCE_DIR}/tests/fixtures)
tovali_test(ftp_hostile_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftp_hostile_test.cpp
  LIBS tovali_remote tovali_fixture_hostile_ftp)
