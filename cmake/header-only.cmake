# The Windows build sees Debian's header-only libraries through a folder of its own that links
# only those headers, never /usr/include as a whole.
function(trovane_header_only_dir out)
  set(dir ${CMAKE_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${dir})
  foreach(item rapidjson fmt sqlite3.h)
    if(NOT EXISTS /usr/include/${item})
      message(FATAL_ERROR "/usr/include/${item} is missing: run scripts/deps")
    endif()
    file(CREATE_LINK /usr/include/${item} ${dir}/${item} SYMBOLIC)
  endforeach()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()
