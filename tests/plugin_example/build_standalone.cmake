# Builds examples/plugin the way a plug-in author does: its own CMakeLists.txt alone, configured
# against the folder of sdk.h and the built runtime, with this build's compiler.
#   cmake -DSOURCE=... -DWORK=... -DGENERATOR=... -DTOOLCHAIN=... -DLAUNCHER=... -DSDK_DIR=...
#         -DRUNTIME=... [-DOBJDUMP=...] -P build_standalone.cmake
# RUNTIME empty: the import library is made from sdk.h (Windows). With OBJDUMP, the DLL must
# import the runtime's exports from kivo_vesk.asi and export nothing.
file(REMOVE_RECURSE ${WORK})
set(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
  -DKIVO_SDK_DIR=${SDK_DIR} -DKIVO_RUNTIME_LIBRARY=${RUNTIME})
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
if(LAUNCHER)
  list(APPEND configure -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
execute_process(COMMAND ${configure} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  message(FATAL_ERROR "configuring the example on its own failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} RESULT_VARIABLE failed OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(failed)
  message(FATAL_ERROR "building the example on its own failed:\n${out}")
endif()
file(GLOB built ${WORK}/Example.kivo)
if(NOT built)
  message(FATAL_ERROR "the example's own build made no Example.kivo in ${WORK}")
endif()
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${built} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  if(failed OR NOT imports MATCHES "DLL Name: kivo_vesk.asi")
    message(FATAL_ERROR "Example.kivo does not import kivo_vesk.asi: ${imports}")
  endif()
  if(dump MATCHES "Ordinal/Name Pointer\\] Table[\r\n]+[ \t]*\\[")
    message(FATAL_ERROR "Example.kivo exports functions; a plug-in needs none:\n${dump}")
  endif()
  message(STATUS "Example.kivo imports: ${imports}")
endif()
message(STATUS "built ${built}")
