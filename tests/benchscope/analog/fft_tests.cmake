# The spectrum analyser; built with the Qt programs only (SCOPE_BUILD_GUI).
if(TARGET bench_fft_page)
  scope_test(bench_spectrum_test benchscope
    SOURCES
      fft_settings_test.cpp
      spectrum_analysis_test.cpp
      spectrum_view_test.cpp
    LIBS bench_spectrum scope_dsp)

  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  scope_test(bench_fft_page_test benchscope
    SOURCES
      fft_page_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/benchscope/qt_environment.cpp
    LIBS bench_fft_page Qt6::Test)

  # Through the device session to the virtual instrument, with a registry of
  # the test's own that starts empty.
  find_package(nlohmann_json REQUIRED)
  scope_test(bench_fft_page_e2e_test benchscope
    SOURCES
      fft_page_e2e_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/benchscope/qt_environment.cpp
    LIBS bench_fft_page scopesim nlohmann_json::nlohmann_json Qt6::Test
    ENV SCOPE_BRIDGE=sim
        SCOPECORE_TRACELOG=none
        SCOPE_REGISTRY_USER=${CMAKE_BINARY_DIR}/testhome/bench_fft_page_e2e_test/registry-user.json
        SCOPE_REGISTRY_SYSTEM=${CMAKE_BINARY_DIR}/testhome/bench_fft_page_e2e_test/registry-system.json)
  add_dependencies(bench_fft_page_e2e_test scopecore)
endif()
