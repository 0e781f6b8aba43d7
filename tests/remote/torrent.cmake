tovali_test(torrent_source_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/torrent_source_test.cpp
  LIBS tovali_remote)
