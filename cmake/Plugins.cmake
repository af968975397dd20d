# kivo_plugin(NAME SOURCES...): a native plug-in, NAME.kivo, built like the ones users drop into
# KIVO/KIVO_PLUGINS. It reaches the runtime only through the SDK's exports (sdk.h, linked
# against kivo_vesk.asi); what it needs of the operating system comes from the platform layer,
# linked in statically, so the Windows DLL imports only kivo_vesk.asi and system DLLs.
function(kivo_plugin name)
  add_library(${name} SHARED ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE kivo_vesk kivo_platform header_only)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".kivo" OUTPUT_NAME ${name})
  # A plug-in registers itself from its initialiser and exports nothing; without this the MinGW
  # linker exports every symbol of a DLL that marks none (the static C++ run-time's among them).
  if(WIN32)
    target_link_options(${name} PRIVATE -Wl,--exclude-all-symbols)
  endif()
endfunction()
