# Warnings for our own targets only; third-party headers are included as SYSTEM.
add_library(app_warnings INTERFACE)
target_compile_options(app_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast)
if(APP_WARNINGS_AS_ERRORS)
  target_compile_options(app_warnings INTERFACE -Werror)
endif()
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O2 reports overlapping copies and out-of-bounds writes inside
  # std::string's and std::vector's own inlined copies (known false positives
  # of these warnings, fixed in GCC 13), and a mismatch of the allocation
  # functions of coroutine frames that Asio itself pairs correctly, and
  # std::optional<QString> read as uninitialised after inlining.
  target_compile_options(app_warnings INTERFACE -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
    -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
add_library(app::warnings ALIAS app_warnings)

# The tree's folders as the test programs name them: a Windows build run under
# Wine sees this machine's root as drive Z:.
set(ZENTRIK_TEST_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
set(ZENTRIK_TEST_BIN_DIR "${CMAKE_BINARY_DIR}/bin")
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(ZENTRIK_TEST_SOURCE_DIR "Z:${CMAKE_SOURCE_DIR}")
  set(ZENTRIK_TEST_BIN_DIR "Z:${CMAKE_BINARY_DIR}/bin")
endif()

# zentrik_library(NAME [CONVERSION] DEPS ... PRIVATE_DEPS ... EXCLUDE regex...)
# One library per src/ folder; its sources are every .cpp below the folder
# but those matching an EXCLUDE pattern (a piece built on its own), so adding
# a file needs no edit here.
function(zentrik_library name)
  cmake_parse_arguments(ARG "CONVERSION" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  # Platform files: foo_posix.cpp or foo_win.cpp beside one shared foo.h.
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win\\.cpp$")
  endif()
  if(NOT srcs)
    # A subsystem with no sources yet still exposes its include path and deps.
    add_library(${name} INTERFACE)
    add_library(zentrik::${name} ALIAS ${name})
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  add_library(zentrik::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE app::warnings ${ARG_PRIVATE_DEPS})
  if(ARG_CONVERSION)
    target_compile_options(${name} PRIVATE -Wconversion)
  endif()
endfunction()

# One precompiled header for every test executable: GoogleTest, the JSON
# library and the standard headers are most of what a test file compiles.
# Only headers that no compile definition of ours changes belong here, since
# the tests reuse it whatever libraries they link.
file(WRITE "${CMAKE_BINARY_DIR}/zentrik_test_pch.cpp" "")
add_library(zentrik_test_pch STATIC "${CMAKE_BINARY_DIR}/zentrik_test_pch.cpp")
target_link_libraries(zentrik_test_pch PRIVATE GTest::gtest GTest::gmock app::warnings)
target_compile_definitions(zentrik_test_pch PRIVATE
  ZENTRIK_SOURCE_DIR="${ZENTRIK_TEST_SOURCE_DIR}"
  ZENTRIK_BIN_DIR="${ZENTRIK_TEST_BIN_DIR}")
target_precompile_headers(zentrik_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
  <algorithm> <array> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
  <optional> <random> <set> <sstream> <stdexcept> <string> <string_view> <thread> <vector>)

# zentrik_test(NAME SOURCES ... LIBS ... [LABEL unit|integration|gui] [ENV K=V ...])
function(zentrik_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  zentrik_windows_resources(${name} "Zentrik tests")
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main app::warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
  target_compile_definitions(${name} PRIVATE
    ZENTRIK_SOURCE_DIR="${ZENTRIK_TEST_SOURCE_DIR}"
    ZENTRIK_BIN_DIR="${ZENTRIK_TEST_BIN_DIR}")
  target_precompile_headers(${name} REUSE_FROM zentrik_test_pch)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENV}")
endfunction()

# zentrik_test_dir(LIBS ... [ENV K=V ...])
# The test executables of the calling folder, one per kind rather than one per
# file, since linking the libraries once per test file cost more than the
# files themselves: every NAME_test.cpp goes into PREFIX_tests (label
# `unit`), every NAME_itest.cpp into PREFIX_itests (`integration`: sandbox,
# fake AI), every NAME_gtest.cpp into PREFIX_gtests (`gui`); PREFIX is the
# folder below tests/ ("mtproto", "store"). CTest still lists and runs each
# test on its own. Files under support/ in the folder are compiled into a
# library every executable links. A new test file needs no CMake edit; keep
# its helpers in an anonymous namespace, as they share an executable.
function(zentrik_test_dir)
  cmake_parse_arguments(ARG "" "" "LIBS;ENV" ${ARGN})
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" prefix "${rel}")
  file(GLOB support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp")
  # The folder's fixtures are compiled once, not once per test executable.
  set(support_lib)
  if(support)
    set(support_lib ${prefix}_test_support)
    add_library(${support_lib} STATIC ${support})
    target_include_directories(${support_lib} PUBLIC "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${support_lib} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock PRIVATE app::warnings)
    target_compile_definitions(${support_lib} PRIVATE
      ZENTRIK_SOURCE_DIR="${ZENTRIK_TEST_SOURCE_DIR}"
      ZENTRIK_BIN_DIR="${ZENTRIK_TEST_BIN_DIR}")
  endif()
  foreach(kind test itest gtest)
    file(GLOB files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_${kind}.cpp")
    if(NOT files)
      continue()
    endif()
    if(kind STREQUAL "test")
      set(label unit)
    elseif(kind STREQUAL "itest")
      set(label integration)
    else()
      set(label gui)
    endif()
    zentrik_test(${prefix}_${kind}s SOURCES ${files} LIBS ${support_lib} ${ARG_LIBS} LABEL ${label} ENV ${ARG_ENV})
  endforeach()
endfunction()
