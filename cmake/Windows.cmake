# Cross builds of the Windows installation programs with mingw-w64, and the Wine prefix their
# tests share. Included by service/, coinstaller/ and their test folders, never by the top level.
include_guard(GLOBAL)
include(ExternalProject)

# nivra_windows_build(NAME <target> SOURCE_DIR <dir> ARCH <i686|x86_64> [WINE_TESTS])
# Configures and builds a mingw-w64 project as part of `all`, with a toolchain file of
# cmake/toolchains, so that the native configure stays native. Records the build directory in
# the global property <target>_DIR; when the cross compiler is missing it says so and records
# nothing, and the tests that need the build skip themselves.
function(nivra_windows_build)
  cmake_parse_arguments(W "WINE_TESTS" "NAME;SOURCE_DIR;ARCH" "" ${ARGN})
  find_program(NIVRA_MINGW_${W_ARCH}_CXX ${W_ARCH}-w64-mingw32-g++-posix)
  if(NOT NIVRA_MINGW_${W_ARCH}_CXX)
    message(STATUS "${W_NAME}: ${W_ARCH}-w64-mingw32-g++-posix not found, Windows build skipped")
    return()
  endif()
  set(wine_tests OFF)
  if(W_WINE_TESTS)
    set(wine_tests ON)
  endif()
  set(binary_dir ${CMAKE_BINARY_DIR}/windows/${W_NAME})
  ExternalProject_Add(${W_NAME}
    SOURCE_DIR ${W_SOURCE_DIR}
    BINARY_DIR ${binary_dir}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/toolchains/mingw-${W_ARCH}.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DNIVRA_WINE_TESTS=${wine_tests}
    # Two jobs: the machine the suite runs on is small and shared.
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${binary_dir} -j 2
    # The sources are outside the external project's sight of the parent's dependency graph:
    # let its own build decide what is out of date.
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  set_property(GLOBAL PROPERTY ${W_NAME}_DIR ${binary_dir})
endfunction()

# The one Wine prefix of the suite, made afresh for each run by a fixture test. Sets
# NIVRA_WINE_FOUND in the caller; the Wine tests add themselves with nivra_add_wine_test.
function(nivra_wine_prefix)
  find_program(NIVRA_WINE64 NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine /opt/wine-stable/bin)
  find_program(NIVRA_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine /usr/lib64/wine /opt/wine-stable/bin)
  if(NOT NIVRA_WINE64 OR NOT NIVRA_WINESERVER)
    message(STATUS "wine64 not found: the Wine tests are skipped")
    set(NIVRA_WINE_FOUND FALSE PARENT_SCOPE)
    return()
  endif()
  set(NIVRA_WINE_FOUND TRUE PARENT_SCOPE)
  get_property(defined GLOBAL PROPERTY NIVRA_WINE_PREFIX_DEFINED)
  if(defined)
    return()
  endif()
  set_property(GLOBAL PROPERTY NIVRA_WINE_PREFIX_DEFINED TRUE)
  set(prefix ${CMAKE_BINARY_DIR}/wineprefix)
  add_test(NAME wine_prefix_setup
    COMMAND sh -c "rm -rf \"$WINEPREFIX\" && \"$NIVRA_WINE64\" wineboot -i && \"$NIVRA_WINESERVER\" -w")
  # Whatever a failed test left running in the prefix goes with it; only our prefix's server
  # is asked, so nothing else on the machine is touched.
  add_test(NAME wine_prefix_cleanup
    COMMAND sh -c "timeout 60 \"$NIVRA_WINESERVER\" -w || \"$NIVRA_WINESERVER\" -k")
  set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP nivra_wine TIMEOUT 180)
  set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP nivra_wine TIMEOUT 90)
  foreach(test wine_prefix_setup wine_prefix_cleanup)
    set_tests_properties(${test} PROPERTIES
      LABELS "service;coinstaller"
      RESOURCE_LOCK nivra_wine)
    nivra_wine_environment(${test})
  endforeach()
endfunction()

# The environment every Wine command runs in: our prefix, no debug noise, no Mono or Gecko
# installer prompts, no menu entries written to the host, and no display even where one exists.
function(nivra_wine_environment test)
  set_tests_properties(${test} PROPERTIES
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=;NIVRA_WINE64=${NIVRA_WINE64};NIVRA_WINESERVER=${NIVRA_WINESERVER}"
    ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:")
endfunction()

# nivra_add_wine_test(NAME <test> LABEL <label> COMMAND <program.exe> [args...])
# Runs a Windows program of ours under wine64 in the suite's prefix, one Wine test at a time.
function(nivra_add_wine_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "COMMAND" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${NIVRA_WINE64} ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS ${T_LABEL}
    FIXTURES_REQUIRED nivra_wine
    RESOURCE_LOCK nivra_wine
    TIMEOUT 120)
  nivra_wine_environment(${T_NAME})
endfunction()
