# Configures the stand-in project (CMakeLists.txt here) once per case and checks that the link
# check lets the allowed links through and stops each forbidden one, naming both targets.
#   cmake -DKIVO_ROOT=... -DWORK=... -DGENERATOR=... -P check_links.cmake
set(failures 0)

# check(NAME EXPECT LINKS OMIT [REGEX...]): EXPECT is "pass" or "fail"; a failure's output must
# match every REGEX. A name starting with "stray" adds a library in no layer.
function(check name expect links omit)
  set(stray OFF)
  if(name MATCHES "^stray")
    set(stray ON)
  endif()
  # one build tree for every case: the compiler is looked at once
  execute_process(
    COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK}
      -DKIVO_ROOT=${KIVO_ROOT} "-DKIVO_LINKS=${links}" "-DKIVO_OMIT=${omit}" -DKIVO_STRAY=${stray}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(ok TRUE)
  if(expect STREQUAL "pass" AND NOT result EQUAL 0)
    set(ok FALSE)
  elseif(expect STREQUAL "fail")
    if(result EQUAL 0)
      set(ok FALSE)
    endif()
    foreach(regex IN LISTS ARGN)
      if(NOT output MATCHES "${regex}")
        set(ok FALSE)
      endif()
    endforeach()
  endif()
  if(ok)
    message(STATUS "${name}: ${expect}ed as expected")
  else()
    message(STATUS "${name}: expected to ${expect} (exit ${result}):\n${output}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  endif()
endfunction()

# What src/CMakeLists.txt links today, and links to code that is not the project's.
check(allowed pass
  "kivo_utils:PUBLIC:kivo_platform;kivo_hooks:PUBLIC:kivo_gps;kivo_runtime_js:PUBLIC:kivo_runtime_ts;kivo_runtime_core:PRIVATE:kivo_runtime_cs;kivo_vesk:PRIVATE:kivo_runtime_core;kivo_utils:PUBLIC:third_party;kivo_platform:PUBLIC:dl"
  "")
# A lower layer linking a higher one, whichever keyword.
check(upward_public fail "kivo_utils:PUBLIC:kivo_runtime_core" ""
  "kivo_utils links kivo_runtime_core, which utils may not use")
check(upward_private fail "kivo_platform:PRIVATE:kivo_utils" ""
  "kivo_platform links kivo_utils, which platform may not use \\(it may use: nothing of the project\\)")
check(upward_interface fail "kivo_config:INTERFACE:kivo_watcher" ""
  "kivo_config links kivo_watcher, which config may not use")
# Side by side inside runtime: cs never sees js, neither sees core.
check(cs_links_js fail "kivo_runtime_cs:PRIVATE:kivo_runtime_js" ""
  "kivo_runtime_cs links kivo_runtime_js, which runtime/cs may not use")
check(js_links_core fail "kivo_runtime_js:PUBLIC:kivo_runtime_core" ""
  "kivo_runtime_js links kivo_runtime_core")
# The SDK's library is above every layer.
check(layer_links_sdk fail "kivo_fxt:PUBLIC:kivo_vesk" "" "kivo_fxt links kivo_vesk, which fxt may not use")
# Every fault is reported, not only the first.
check(all_reported fail "kivo_utils:PUBLIC:kivo_config;kivo_gps:PUBLIC:kivo_hooks" ""
  "kivo_utils links kivo_config" "kivo_gps links kivo_hooks")
# The table and the build must agree on the folders.
check(folder_without_library fail "" "kivo_watcher" "watcher has no library kivo_watcher")
check(stray_library fail "" "" "kivo_stray is a library of .* in no layer")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) of the layer link check went wrong")
endif()
