# kivo_embed_files(ARRAYS ENTRIES FILES...): C++ declarations that compile data files into a
# module as byte arrays (rather than string literals, so that no text in a file can end the
# literal). ARRAYS receives one `constexpr char k_<id>[]` per file, ENTRIES one
# `{"<id>", std::string_view(...)},` line per file; a file's id is its name without the last
# extension. The files also rerun the configure step when they change.
function(kivo_embed_files arrays_var entries_var)
  set(arrays "")
  set(entries "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  foreach(source ${ARGN})
    get_filename_component(id ${source} NAME_WLE)
    string(MAKE_C_IDENTIFIER "${id}" symbol)
    file(READ ${source} bytes HEX)
    string(LENGTH "${bytes}" hex_length)
    math(EXPR length "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
    string(APPEND arrays "constexpr char k_${symbol}[] = {${bytes}};\n")
    string(APPEND entries "    {\"${id}\", std::string_view(k_${symbol}, ${length})},\n")
  endforeach()
  set(${arrays_var} "${arrays}" PARENT_SCOPE)
  set(${entries_var} "${entries}" PARENT_SCOPE)
endfunction()
