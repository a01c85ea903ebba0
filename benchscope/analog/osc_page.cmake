# The oscilloscope page: its decisions without any user interface, then the
# page itself.
add_library(bench_osc_model STATIC
  osc_settings.cpp
  osc_settings.h
  osc_view.cpp
  osc_view.h)
set_target_properties(bench_osc_model PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(bench_osc_model PUBLIC bench_acquisition scope_ini)
scope_target_defaults(bench_osc_model)

find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(bench_osc_page STATIC
  osc_frame.h
  osc_measurements.cpp
  osc_measurements.h
  osc_page.cpp
  osc_page.h
  osc_page_run.cpp)
set_target_properties(bench_osc_page PROPERTIES AUTOMOC ON)
scope_target_defaults(bench_osc_page)
target_link_libraries(bench_osc_page PUBLIC
  bench_osc_model bench_acquisition_threads bench_controls bench_page_api bench_measure_widgets
  Qt6::Widgets)
