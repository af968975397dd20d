# The one-way dependency rule for links: the library of a src/ folder links only the libraries of
# the folders that src/layers.json allows it, the table tools/check-layers.py holds the includes
# to. Run once every target exists; a forbidden link fails the configure step with a message
# naming both targets, before anything is built on top of it.

# kivo_layer_target(FOLDER OUT): the library of a src/ folder ("runtime/js" -> kivo_runtime_js).
function(kivo_layer_target folder out)
  string(REPLACE "/" "_" name "${folder}")
  set(${out} kivo_${name} PARENT_SCOPE)
endfunction()

# kivo_check_layer_links(TABLE): checks every layered library's direct links, whichever keyword
# (PUBLIC, PRIVATE, INTERFACE) made them. A link to a library of the project (a target named
# kivo_*) that the table does not allow is a fault, as is a folder of the table without its
# library; links to anything else (third-party code, system libraries) are not the table's.
function(kivo_check_layer_links table_file)
  file(READ "${table_file}" table)
  string(JSON layers ERROR_VARIABLE error GET "${table}" layers)
  if(error)
    message(FATAL_ERROR "${table_file}: ${error}")
  endif()
  string(JSON count LENGTH "${layers}")
  math(EXPR last "${count} - 1")
  set(faults)
  foreach(index RANGE ${last})
    string(JSON folder MEMBER "${layers}" ${index})
    kivo_layer_target("${folder}" target)
    if(NOT TARGET ${target})
      list(APPEND faults "${folder} has no library ${target}")
      continue()
    endif()
    string(JSON uses GET "${layers}" "${folder}")
    string(JSON use_count LENGTH "${uses}")
    set(allowed)
    if(use_count GREATER 0)
      math(EXPR use_last "${use_count} - 1")
      foreach(use_index RANGE ${use_last})
        string(JSON use GET "${uses}" ${use_index})
        kivo_layer_target("${use}" use_target)
        list(APPEND allowed ${use_target})
      endforeach()
    endif()

    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    set(seen)
    foreach(link IN LISTS links interface_links)
      # a PRIVATE link of a static library reaches its users as $<LINK_ONLY:...>
      if(link MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(link "${CMAKE_MATCH_1}")
      endif()
      if(NOT link MATCHES "^kivo_" OR link STREQUAL target OR link IN_LIST allowed OR link IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${link})
      list(JOIN allowed ", " allowed_text)
      if(NOT allowed_text)
        set(allowed_text "nothing of the project")
      endif()
      list(APPEND faults "${target} links ${link}, which ${folder} may not use (it may use: ${allowed_text})")
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Dependencies point one way (${table_file}):\n  ${text}")
  endif()
endfunction()
