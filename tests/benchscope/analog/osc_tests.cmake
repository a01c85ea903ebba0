# The oscilloscope page; built with the Qt programs only (SCOPE_BUILD_GUI).
if(TARGET bench_osc_page)
  scope_test(bench_osc_model_test benchscope
    SOURCES
      osc_settings_test.cpp
      osc_view_test.cpp
    LIBS bench_osc_model)

  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  scope_test(bench_osc_page_test benchscope
    SOURCES
      osc_page_test.cpp
      osc_qt_environment.cpp
    LIBS bench_osc_page bench_device Qt6::Test)

  # The page against the virtual instrument, through a registry of the
  # test's own that starts empty.
  find_package(nlohmann_json REQUIRED)
  scope_test(bench_osc_e2e_test benchscope
    SOURCES
      osc_e2e_test.cpp
      osc_qt_environment.cpp
    LIBS bench_osc_page bench_device scopesim nlohmann_json::nlohmann_json Qt6::Test
    ENV SCOPE_BRIDGE=sim
        SCOPECORE_TRACELOG=none
        SCOPE_REGISTRY_USER=${CMAKE_BINARY_DIR}/testhome/bench_osc_e2e_test/registry-user.json
        SCOPE_REGISTRY_SYSTEM=${CMAKE_BINARY_DIR}/testhome/bench_osc_e2e_test/registry-system.json)
  add_dependencies(bench_osc_e2e_test scopecore)
endif()
