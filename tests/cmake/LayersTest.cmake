# cmake -DMOVRA_SOURCE_DIR=<checkout> -DWORK=<folder> [-DFORM=<name>] -P LayersTest.cmake
# The layer table's rules, the table itself, and the check on a small tree of
# sources: legal as it is, refused with each form of layers/forms laid over it.
cmake_minimum_required(VERSION 3.25)
include("${MOVRA_SOURCE_DIR}/cmake/Layers.cmake")

set(failures "")
function(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    set(failures ${failures} "${what}: got '${actual}', expected '${expected}'" PARENT_SCOPE)
  endif()
endfunction()

# Which area a path falls in: the longest row that is a whole-folder prefix.
foreach(case
    "receiver/wizard/views/ReceiverWizardPanel.h=receiver/wizard"
    "receiver/wizard=receiver/wizard"
    "receiver/wizardry/X.h="
    "platform/update-helper/Main.cpp=platform"
    "relay/bridge/Main.cpp=relay"
    "nlohmann/json.hpp="
    "desktop/shell/Shell.h=desktop/shell")
  string(REPLACE "=" ";" parts "${case}")
  list(GET parts 0 path)
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 1)
    list(GET parts 1 expected)
  endif()
  _movra_area_of(area "${path}")
  expect("area of ${path}" "${area}" "${expected}")
endforeach()

# Edges: downward ones in the table pass, upward and sideways ones do not.
foreach(case
    "receiver/core receiver/tray ON" "receiver/tray receiver/core OFF"
    "receiver/connections receiver/vocabulary ON" "receiver/connections receiver/wizard OFF"
    "receiver/wizard receiver/connections OFF"
    "ui-kit receiver/wizard OFF" "receiver/wizard ui-kit ON"
    "platform handshakes OFF" "handshakes platform ON" "common platform OFF"
    "desktop/supervision receiver/wizard OFF" "desktop/supervision receiver/vocabulary ON"
    "desktop/shell receiver/tray OFF" "receiver/vocabulary receiver/vocabulary ON")
  string(REPLACE " " ";" parts "${case}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  list(GET parts 2 expected)
  _movra_layer_allows(allowed "${from}" "${to}")
  expect("${from} -> ${to}" "${allowed}" "${expected}")
endforeach()

# The real table has a row for every area and no cycle; a table with one
# finds both faults.
_movra_check_layer_table(problems common platform relay receiver/core)
expect("the project's table" "${problems}" "")
set(saved ${MOVRA_LAYERS})
set(MOVRA_LAYERS "common=" "a=b common" "b=a")
_movra_check_layer_table(problems common a b missing)
expect("a table with a cycle and a missing row" "${problems}"
  "the area missing has no row;the rows of a, b use each other")
set(MOVRA_LAYERS ${saved})

# A small tree laid out as src/ is (layers/base) is configured and built: with
# FORM empty it must pass both the configure check and the build's step; with
# FORM, one folder of layers/forms is laid over it first, a way of crossing a
# layer, and each line of its refused.txt must be among what configure
# refuses ("configure: ...") or what the build's step refuses ("build: ...",
# which then fails the build).
set(fixtures "${MOVRA_SOURCE_DIR}/tests/cmake/layers")
if(FORM)
  set(tree "${WORK}/forms/${FORM}")
else()
  set(tree "${WORK}/base")
endif()
file(REMOVE_RECURSE "${tree}")
file(COPY "${fixtures}/base/" DESTINATION "${tree}")
set(expected "")
if(FORM)
  file(COPY "${fixtures}/forms/${FORM}/" DESTINATION "${tree}" PATTERN refused.txt EXCLUDE)
  file(STRINGS "${fixtures}/forms/${FORM}/refused.txt" expected)
  if(NOT expected)
    list(APPEND failures "${FORM}: refused.txt names no refusal")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${tree}" -B "${tree}/build" -G Ninja "-DMOVRA_SOURCE_DIR=${MOVRA_SOURCE_DIR}"
  RESULT_VARIABLE configure_failed OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output)
if(configure_failed)
  message(FATAL_ERROR "layer check: the tree does not configure:\n${configure_output}")
endif()
file(READ "${tree}/build/configure-problems.txt" refused_at_configure)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${tree}/build"
  RESULT_VARIABLE build_failed OUTPUT_VARIABLE build_output ERROR_VARIABLE build_output)
string(REGEX MATCH "Layer check \\(cmake/Layers.cmake\\)[^\n]*\n(  [^\n]*\n?)*" refused_at_build "${build_output}")
if(NOT FORM)
  expect("what configure refuses in the legal tree" "${refused_at_configure}" "")
  if(build_failed)
    list(APPEND failures "the legal tree does not build:\n${build_output}")
  endif()
endif()
foreach(line IN LISTS expected)
  if(line MATCHES "^configure: (.*)$")
    string(FIND "${refused_at_configure}" "${CMAKE_MATCH_1}" at)
  elseif(line MATCHES "^build: (.*)$")
    string(FIND "${refused_at_build}" "${CMAKE_MATCH_1}" at)
    if(NOT build_failed)
      set(at -1)
    endif()
  else()
    set(at -1)
  endif()
  if(at LESS 0)
    list(APPEND failures "${FORM}: not refused as '${line}'")
  endif()
endforeach()
if(failures)
  list(APPEND failures "configure refused:\n${refused_at_configure}\nthe build's step:\n${refused_at_build}")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layer check:\n  ${text}")
endif()
