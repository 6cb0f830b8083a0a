# vt_module(<name> DIRS <dir>... [DEPS <target>...])
# One static library per module folder (non-recursive glob of *.cpp), so a module builds and is tested on its
# own. A folder holding only headers gives an INTERFACE library.
function(vt_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(dir IN LISTS M_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC vt_options ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE vt_options ${M_DEPS})
  endif()
endfunction()

# vt_pch(<target>...)
# The Boost.Beast/Asio/JSON headers, parsed once per target instead of once per unit: most of the compile
# time of the units that include the HTTP frame.
function(vt_pch)
  if(NOT VT_PCH)
    return()
  endif()
  foreach(t IN LISTS ARGN)
    target_precompile_headers(${t} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
  endforeach()
endfunction()

# vt_test(<name> SOURCES <file>... [LIBS <target>...] [LABELS <label>...])
# A GoogleTest executable whose cases CTest discovers one by one.
function(vt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vt_options vt_testsupport ${T_LIBS} GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  # Mind: CTest reports a test whose output shows "[  SKIPPED ]" as skipped whatever its exit status, so a
  # fixture must fail its tests (in SetUp) rather than fail in SetUpTestSuite, which only skips them.
  # A list of labels would be split into separate property arguments on its way to the discovered tests,
  # so several labels travel as one joined with "_" ("unit_time"); select with a regular expression.
  string(REPLACE ";" "_" labels "${T_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
