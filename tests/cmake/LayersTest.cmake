# cmake -DMOVRA_SOURCE_DIR=<checkout> -DWORK=<folder> -P LayersTest.cmake
# The layer table's rules on a small tree of sources, and the table itself.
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
    "receiver/ui-kit receiver/wizard OFF" "receiver/wizard receiver/ui-kit ON"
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

# Only quoted includes of an area count; the tree's own layout decides the
# including file's area.
set(CMAKE_SOURCE_DIR "${WORK}/tree")
file(REMOVE_RECURSE "${CMAKE_SOURCE_DIR}")
file(WRITE "${CMAKE_SOURCE_DIR}/src/receiver/tray/Up.cpp"
  "#include \"receiver/tray/Same.h\"\n#include \"receiver/core/ReceiverModel.h\"\n#include <receiver/core/Angle.h>\n")
file(WRITE "${CMAKE_SOURCE_DIR}/src/receiver/core/Down.cpp"
  "#include \"receiver/tray/ReceiverTrayPanel.h\"\n  #  include \"platform/Bundle.h\"\n")
file(WRITE "${CMAKE_SOURCE_DIR}/src/platform/Sideways.h"
  "// #include \"handshakes/Comment.h\" is a comment\n#include \"handshakes/DesktopUpdateOffer.h\"\n")
_movra_check_layer_includes(problems)
expect("include edges" "${problems}"
  "src/platform/Sideways.h (platform) includes handshakes/DesktopUpdateOffer.h (handshakes);src/receiver/tray/Up.cpp (receiver/tray) includes receiver/core/ReceiverModel.h (receiver/core)")

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layer check:\n  ${text}")
endif()
