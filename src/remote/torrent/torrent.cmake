# The torrent source's own logic (listing, offsets, peer memory); the engine
# behind it is the swarm library's.
target_sources(tovali_remote PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/peer_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/torrent_source.cpp
)
