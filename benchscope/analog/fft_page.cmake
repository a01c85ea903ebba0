# The spectrum analyser: the spectrum read-outs, axes and the page's settings
# without any user interface, then the page.
add_library(bench_spectrum STATIC
  fft_settings.cpp
  fft_settings.h
  spectrum_analysis.cpp
  spectrum_analysis.h
  spectrum_view.cpp
  spectrum_view.h)
scope_target_defaults(bench_spectrum)
target_link_libraries(bench_spectrum PUBLIC bench_measure bench_instrument scope_dsp scope_ini)

find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(bench_fft_page STATIC fft_page.cpp fft_page.h)
set_target_properties(bench_fft_page PROPERTIES AUTOMOC ON)
scope_target_defaults(bench_fft_page)
target_link_libraries(bench_fft_page PUBLIC
  bench_spectrum
  bench_measure_widgets
  bench_acquisition_threads
  bench_controls
  bench_page_api
  scope_ini)
