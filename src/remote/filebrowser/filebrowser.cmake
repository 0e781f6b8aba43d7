# The File Browser source, on the HTTP client of the HTTP video source.
target_sources(tovali_remote PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/filebrowser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filebrowser_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filebrowser_auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filebrowser_config.cpp
)
target_compile_definitions(tovali_remote PRIVATE TOVALI_WITH_FILEBROWSER)
