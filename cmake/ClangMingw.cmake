# 32-bit Windows programs built by clang-16 and linked by lld-16, which writes a PDB: the
# re-implementation hosts ship one beside their executable, and the runtime finds their functions
# there by name. mingw-w64's g++ cannot write one, so the test programs that need one are built
# by this second toolchain, beside whatever preset is configured.
#
# kivo_clang_mingw_program(TARGET NAME <dir>/<stem> SOURCES ... [FLAGS ...] [DEPENDS ...] [MAP] [ALL])
#   Writes <dir>/<stem>.exe and <dir>/<stem>.pdb (and, with MAP, the linker's map
#   <dir>/<stem>.map); TARGET is a custom target that builds them. FLAGS go to every compilation
#   and the link; DEPENDS are further files whose change rebuilds the program (headers).
find_program(KIVO_CLANGXX_16 clang++-16 REQUIRED)
find_program(KIVO_LLD_16 ld.lld-16 REQUIRED)
# The mingw-w64 g++ headers and libraries, named explicitly so that clang does not go looking for
# a GCC installation of its own choosing.
file(GLOB kivo_mingw_gcc_dirs LIST_DIRECTORIES true /usr/lib/gcc/i686-w64-mingw32/*-posix)
list(SORT kivo_mingw_gcc_dirs COMPARE NATURAL)
list(POP_BACK kivo_mingw_gcc_dirs KIVO_MINGW_GCC)
if(NOT KIVO_MINGW_GCC)
  message(FATAL_ERROR "no /usr/lib/gcc/i686-w64-mingw32/*-posix (tools/install-deps.sh installs it)")
endif()

function(kivo_clang_mingw_program target)
  cmake_parse_arguments(arg "MAP;ALL" "NAME" "SOURCES;FLAGS;DEPENDS" ${ARGN})
  get_filename_component(dir ${arg_NAME} DIRECTORY)
  set(outputs ${arg_NAME}.exe ${arg_NAME}.pdb)
  set(map_option)
  if(arg_MAP)
    list(APPEND outputs ${arg_NAME}.map)
    set(map_option -Wl,-Map=${arg_NAME}.map)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    # Static, as the product: the program imports nothing but system DLLs. The thread library
    # serves the C++ run-time's sleeps.
    COMMAND ${KIVO_CLANGXX_16} --target=i686-w64-mingw32 -O0 -g -gcodeview
      -nostdinc++ -isystem ${KIVO_MINGW_GCC}/include/c++
      -isystem ${KIVO_MINGW_GCC}/include/c++/i686-w64-mingw32 -isystem /usr/i686-w64-mingw32/include
      ${arg_FLAGS}
      -fuse-ld=lld-16 -L${KIVO_MINGW_GCC} -L/usr/i686-w64-mingw32/lib -static
      -Wl,--pdb=${arg_NAME}.pdb ${map_option}
      ${arg_SOURCES} -lpthread -o ${arg_NAME}.exe
    DEPENDS ${arg_SOURCES} ${arg_DEPENDS}
    COMMENT "Building ${arg_NAME}.exe and its PDB with clang"
    VERBATIM)
  set(all)
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS ${outputs})
endfunction()
