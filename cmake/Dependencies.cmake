# QuickJS (fetched and verified by tools/fetch-quickjs.sh), GoogleTest from the sources Debian
# ships, and the header-only {fmt} and nlohmann/json from Debian's /usr/include.

set(KIVO_QUICKJS_DIR ${PROJECT_SOURCE_DIR}/.deps/quickjs)
if(NOT EXISTS ${KIVO_QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS sources are missing: run tools/fetch-quickjs.sh (./test.sh does)")
endif()

# The engine core with its big-number extensions. Built optimised in every preset (the
# interpreter is the hot path of every script) and without our warning and sanitizer flags.
add_library(quickjs STATIC
  ${KIVO_QUICKJS_DIR}/quickjs.c
  ${KIVO_QUICKJS_DIR}/libregexp.c
  ${KIVO_QUICKJS_DIR}/libunicode.c
  ${KIVO_QUICKJS_DIR}/cutils.c
  ${KIVO_QUICKJS_DIR}/libbf.c)
file(READ ${KIVO_QUICKJS_DIR}/VERSION kivo_quickjs_version)
string(STRIP "${kivo_quickjs_version}" kivo_quickjs_version)
target_compile_definitions(quickjs PRIVATE CONFIG_VERSION="${kivo_quickjs_version}" _GNU_SOURCE
  PUBLIC CONFIG_BIGNUM)
target_compile_options(quickjs PRIVATE -O2 -w)
target_include_directories(quickjs SYSTEM PUBLIC ${KIVO_QUICKJS_DIR})
find_package(Threads REQUIRED)
target_link_libraries(quickjs PUBLIC Threads::Threads)
if(NOT WIN32)
  target_link_libraries(quickjs PUBLIC m dl)
endif()

# The cross compiler must not see /usr/include as a whole (its C library headers are Linux's):
# expose only the two header-only libraries' own directories, the same way in every preset.
set(kivo_header_only ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${kivo_header_only})
foreach(dir fmt nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run tools/install-deps.sh (./test.sh does)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${kivo_header_only}/${dir} SYMBOLIC)
endforeach()
add_library(header_only INTERFACE)
target_include_directories(header_only SYSTEM INTERFACE ${kivo_header_only})
target_compile_definitions(header_only INTERFACE FMT_HEADER_ONLY)

# GoogleTest, built per preset from Debian's sources.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
