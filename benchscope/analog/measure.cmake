# Automatic measurements and marker read-outs: the computation and texts
# without any user interface, then the parameter and marker panels.
add_library(bench_measure STATIC
  marker.cpp
  marker.h
  measure.cpp
  measure.h)
scope_target_defaults(bench_measure)
# The parameters of every frame are two passes over up to a quarter of a
# million samples: optimise them fully even in debug-info builds, as the
# FFT kernels are.
set_source_files_properties(measure.cpp PROPERTIES
  COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
target_link_libraries(bench_measure PUBLIC bench_acquisition)

find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(bench_measure_widgets STATIC
  marker_panel.cpp
  marker_panel.h
  measure_panel.cpp
  measure_panel.h)
set_target_properties(bench_measure_widgets PROPERTIES AUTOMOC ON)
scope_target_defaults(bench_measure_widgets)
target_link_libraries(bench_measure_widgets PUBLIC bench_measure bench_controls Qt6::Widgets)
