# The TypeScript compiler as QuickJS bytecode, embedded in kivo_runtime_ts. The bytecode tool
# (tools/js-bytecode) is built for the build machine with its own compiler, also in cross
# builds, from the same QuickJS sources and settings as the engine; it compiles the compiler
# (.deps/typescript, fetched by tools/fetch-deps.sh) and our entry script into one raw bytecode
# file, which the assembler includes (runtime/ts/typescript_bytecode.S). Each step reruns only
# when its inputs change. Included from src/CMakeLists.txt once kivo_runtime_ts exists.
include(ExternalProject)
# The assembler is the C compiler's driver: it takes the same target flags (-m32).
set(CMAKE_ASM_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
enable_language(ASM)

set(KIVO_TYPESCRIPT_DIR ${PROJECT_SOURCE_DIR}/.deps/typescript)
if(NOT EXISTS ${KIVO_TYPESCRIPT_DIR}/typescript.js)
  message(FATAL_ERROR "The TypeScript compiler is missing: run tools/fetch-deps.sh (./test.sh does)")
endif()
set(KIVO_HOST_C_COMPILER cc CACHE STRING "the build machine's C compiler, for build-time tools")

set(kivo_js_bytecode_args)
if(KIVO_CCACHE)
  list(APPEND kivo_js_bytecode_args -DCMAKE_C_COMPILER_LAUNCHER=${KIVO_CCACHE})
endif()
set(kivo_js_bytecode_tool ${CMAKE_BINARY_DIR}/js-bytecode/kivo-js-bytecode)
ExternalProject_Add(kivo_js_bytecode_tool
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools/js-bytecode
  BINARY_DIR ${CMAKE_BINARY_DIR}/js-bytecode
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=
    -DCMAKE_C_COMPILER=${KIVO_HOST_C_COMPILER}
    ${kivo_js_bytecode_args}
    -DCMAKE_BUILD_TYPE=Release
    -DKIVO_QUICKJS_DIR=${KIVO_QUICKJS_DIR}
  INSTALL_COMMAND ""
  # The sub-build decides what is out of date; the tool's time stamp then decides for the
  # bytecode.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${kivo_js_bytecode_tool})

set(kivo_typescript_entry ${CMAKE_CURRENT_SOURCE_DIR}/runtime/ts/transpile_entry.js)
set(kivo_typescript_bytecode ${CMAKE_CURRENT_BINARY_DIR}/typescript.qjsbc)
add_custom_command(OUTPUT ${kivo_typescript_bytecode}
  COMMAND ${kivo_js_bytecode_tool} ${kivo_typescript_bytecode} typescript.js
          ${KIVO_TYPESCRIPT_DIR}/typescript.js ${kivo_typescript_entry}
  DEPENDS kivo_js_bytecode_tool ${kivo_js_bytecode_tool} ${KIVO_TYPESCRIPT_DIR}/typescript.js
          ${KIVO_TYPESCRIPT_DIR}/.stamp ${kivo_typescript_entry}
  COMMENT "Compiling the TypeScript compiler to QuickJS bytecode"
  VERBATIM)
add_custom_target(kivo_typescript_bytecode DEPENDS ${kivo_typescript_bytecode})

set(kivo_typescript_asm ${CMAKE_CURRENT_SOURCE_DIR}/runtime/ts/typescript_bytecode.S)
target_sources(kivo_runtime_ts PRIVATE ${kivo_typescript_asm})
# .incbin is invisible to the compiler's dependency scan: name the file here.
set_source_files_properties(${kivo_typescript_asm} PROPERTIES
  OBJECT_DEPENDS ${kivo_typescript_bytecode}
  COMPILE_DEFINITIONS "KIVO_TYPESCRIPT_BYTECODE=\"${kivo_typescript_bytecode}\"")
add_dependencies(kivo_runtime_ts kivo_typescript_bytecode)

# What transpiled output depends on besides a module's own text: the compiler and our entry
# script, which holds the options. Their hashes key the disk cache of transpiled output, so a
# new compiler or changed options never hit an old entry; configuring again follows any change.
file(SHA256 ${KIVO_TYPESCRIPT_DIR}/typescript.js kivo_typescript_sha256)
file(SHA256 ${kivo_typescript_entry} kivo_typescript_entry_sha256)
file(STRINGS ${PROJECT_SOURCE_DIR}/deps/typescript.lock kivo_typescript_version REGEX "^version=")
string(REPLACE "version=" "" kivo_typescript_version "${kivo_typescript_version}")
string(SHA256 kivo_typescript_fingerprint "${kivo_typescript_sha256}${kivo_typescript_entry_sha256}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KIVO_TYPESCRIPT_DIR}/typescript.js ${kivo_typescript_entry} ${PROJECT_SOURCE_DIR}/deps/typescript.lock)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/runtime/ts/compiler.cpp PROPERTIES
  COMPILE_DEFINITIONS "KIVO_TYPESCRIPT_FINGERPRINT=\"${kivo_typescript_version}-${kivo_typescript_fingerprint}\"")
