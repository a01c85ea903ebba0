# Build rules shared by every folder of the project.

# Warnings for our own code only; third-party headers come in as SYSTEM.
add_library(scope_warnings INTERFACE)
target_compile_options(scope_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror)
target_include_directories(scope_warnings INTERFACE ${CMAKE_SOURCE_DIR})
# GCC 12 reports -Wrestrict inside std::string's inlined concatenation at -O3
# ("x" + std::string(...)), where no overlap can happen: GCC bugs 105329 and
# 105651, fixed in GCC 13. With -Werror it stops every release build, so the
# warning is off for that compiler in optimised builds only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(scope_warnings INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()

# scope_target_defaults(TARGET): warnings and the repository include root.
function(scope_target_defaults target)
  target_link_libraries(${target} PRIVATE scope_warnings)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# scope_test(NAME AREA SOURCES ... [LIBS ...] [ENV ...])
# One GoogleTest executable; every case it holds is labelled with AREA
# (platform, simulator, tracelog, scopecore, common, benchscope, streamscope,
# tools) so that `ctest -L AREA` runs one area.
# Tests get a private HOME and XDG folders under the build tree so that they
# never read or write the user's own settings, registry or runtime files.
function(scope_test name area)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE scope_warnings GTest::gtest GTest::gmock
    GTest::gtest_main Threads::Threads ${ARG_LIBS})
  set(home ${CMAKE_BINARY_DIR}/testhome/${name})
  file(MAKE_DIRECTORY ${home}/config ${home}/data ${home}/runtime ${home}/cache)
  set(env
    HOME=${home}
    XDG_CONFIG_HOME=${home}/config
    XDG_DATA_HOME=${home}/data
    XDG_CACHE_HOME=${home}/cache
    XDG_RUNTIME_DIR=${home}/runtime
    QT_QPA_PLATFORM=offscreen
    SCOPE_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    SCOPE_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}
    ${ARG_ENV})
  # gtest_discover_tests cannot pass a list-valued ENVIRONMENT property, so
  # the environment rides on the launcher that runs both discovery and tests.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${env}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${area} TIMEOUT 300)
endfunction()

# scope_bench(NAME SOURCES ... [LIBS ...])
# One benchmark program; it reports through bench/bench_report.h, whose
# ratio lines scripts/bench gathers into its summary table.
function(scope_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE scope_warnings bench_report benchmark::benchmark
    Threads::Threads ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# scope_add_subdirs(): add every direct sub-folder that has a CMakeLists.txt,
# so that a new component needs no edit of its parent folder.
macro(scope_add_subdirs)
  file(GLOB _scope_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _scope_children)
  foreach(_child IN LISTS _scope_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
