# Measurements and markers; built with the Qt programs only (SCOPE_BUILD_GUI).
if(TARGET bench_measure)
  scope_test(bench_measure_test benchscope
    SOURCES
      marker_test.cpp
      measure_test.cpp
    LIBS bench_measure)

  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  scope_test(bench_measure_widget_test benchscope
    SOURCES
      ${CMAKE_SOURCE_DIR}/tests/benchscope/qt_environment.cpp
      measure_widget_test.cpp
    LIBS bench_measure_widgets Qt6::Test)

  # Through the device session to the virtual instrument, with a registry of
  # the test's own that starts empty.
  find_package(nlohmann_json REQUIRED)
  scope_test(bench_measure_e2e_test benchscope
    SOURCES measure_e2e_test.cpp
    LIBS bench_measure bench_device scopesim nlohmann_json::nlohmann_json
    ENV SCOPE_BRIDGE=sim
        SCOPECORE_TRACELOG=none
        SCOPE_REGISTRY_USER=${CMAKE_BINARY_DIR}/testhome/bench_measure_e2e_test/registry-user.json
        SCOPE_REGISTRY_SYSTEM=${CMAKE_BINARY_DIR}/testhome/bench_measure_e2e_test/registry-system.json)
  add_dependencies(bench_measure_e2e_test scopecore)
endif()
