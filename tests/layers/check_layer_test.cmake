# Runs the layer check on one fixture file per case and compares pass or fail.
# Case: layer|uses (comma-separated)|the include line|pass or fail
set(cases
  "platform/pipewire|engine,base|#include \"platform/pulse/pulse_host.h\"|fail"
  "platform/pipewire|engine,base|#include \"platform/pipewire/filter_graph.h\"|pass"
  "platform/pipewire|engine,base|#include \"engine/host.h\"|pass"
  "platform/gtk|app,shell,assets,base|#include \"platform/linux/autostart_xdg.h\"|fail"
  "program|platform/gtk,platform/pulse,app,base|#include \"platform/pulse/pulse_host.h\"|pass"
  "program|platform/gtk,platform/pulse,app,base|#include \"platform/windows/tray_win32.h\"|fail"
  "app|shell,settings,engine,json,base|#include \"program/host_choice.h\"|fail"
  "app|shell,settings,engine,json,base|#include \"platform/gtk/shell.h\"|fail"
  "app|shell,settings,engine,json,base|#include <pulse/pulseaudio.h>|fail"
  "app|shell,settings,engine,json,base|#include \"support/scripted_host.h\"|pass")
file(MAKE_DIRECTORY ${WORK})
set(failures)
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 layer)
  list(GET fields 1 uses)
  list(GET fields 2 line)
  list(GET fields 3 expected)
  math(EXPR n "${n} + 1")
  set(file ${WORK}/case${n}.cpp)
  file(WRITE ${file} "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DLAYER=${layer} -DUSES=${uses} -DSYSTEM= -DFILES=${file}
                          -DSTAMP=${WORK}/case${n}.stamp -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    set(got pass)
  else()
    set(got fail)
  endif()
  if(NOT got STREQUAL expected)
    list(APPEND failures "src/${layer} (uses ${uses}): ${line}: expected ${expected}, got ${got}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Layer check:\n  ${text}")
endif()
