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

# Every spelling of an include is judged by the file it reaches: quotes or
# angle brackets, a path climbing from the including file's folder, a quoted
# path found beside the including file; one through a macro is refused.
set(CMAKE_SOURCE_DIR "${WORK}/tree")
file(REMOVE_RECURSE "${CMAKE_SOURCE_DIR}")
file(WRITE "${CMAKE_SOURCE_DIR}/src/receiver/vocabulary/Word.h" "")
file(WRITE "${CMAKE_SOURCE_DIR}/src/receiver/core/views/Near.h" "")
file(WRITE "${CMAKE_SOURCE_DIR}/src/receiver/tray/Up.cpp"
  "#include \"receiver/tray/Same.h\"\n#include \"receiver/core/ReceiverModel.h\"\n#include <receiver/core/Angle.h>\n")
file(WRITE "${CMAKE_SOURCE_DIR}/src/receiver/core/Down.cpp"
  "#include \"receiver/tray/ReceiverTrayPanel.h\"\n  #  include \"platform/Bundle.h\"\n#include <vector>\n"
  "#include \"views/Near.h\"\n#include \"./views/Near.h\"\n#include \"../vocabulary/Word.h\"\n#include <platform/Angle.h>\n")
file(WRITE "${CMAKE_SOURCE_DIR}/src/platform/Sideways.h"
  "// #include \"handshakes/Comment.h\" is a comment\n#include \"handshakes/DesktopUpdateOffer.h\"\n")
file(WRITE "${CMAKE_SOURCE_DIR}/src/platform/Climbs.cpp"
  "#include \"../receiver/vocabulary/Word.h\"\n#include <../receiver/vocabulary/Word.h>\n"
  "#include \"../platform/../receiver/vocabulary/Gone.h\"\n#include \"${CMAKE_SOURCE_DIR}/src/receiver/vocabulary/Word.h\"\n"
  "#include \"../../tests/Elsewhere.h\"\n")
file(WRITE "${CMAKE_SOURCE_DIR}/src/platform/Computed.cpp"
  "#define WORDS \"receiver/vocabulary/Word.h\"\n#include WORDS\n#include_next <receiver/vocabulary/Word.h>\n")
_movra_check_layer_includes(problems)
expect("include edges" "${problems}"
  "src/platform/Climbs.cpp (platform) includes receiver/vocabulary/Word.h (receiver/vocabulary);\
src/platform/Climbs.cpp (platform) includes receiver/vocabulary/Word.h (receiver/vocabulary);\
src/platform/Climbs.cpp (platform) includes receiver/vocabulary/Gone.h (receiver/vocabulary);\
src/platform/Climbs.cpp (platform) includes receiver/vocabulary/Word.h (receiver/vocabulary);\
src/platform/Climbs.cpp (platform) includes \"../../tests/Elsewhere.h\", outside src/;\
src/platform/Computed.cpp (platform) includes through a macro: WORDS;\
src/platform/Computed.cpp (platform) includes receiver/vocabulary/Word.h (receiver/vocabulary);\
src/platform/Sideways.h (platform) includes handshakes/DesktopUpdateOffer.h (handshakes);\
src/receiver/tray/Up.cpp (receiver/tray) includes receiver/core/ReceiverModel.h (receiver/core);\
src/receiver/tray/Up.cpp (receiver/tray) includes receiver/core/Angle.h (receiver/core)")

# Every way of linking is judged by the targets it names: privately, for the
# users alone (INTERFACE), and inside a generator expression; the Qt rule
# follows the same links. Targets need a project, so a small one is configured.
set(project "${WORK}/links")
file(REMOVE_RECURSE "${project}")
file(WRITE "${project}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(links LANGUAGES C)
include(\"${MOVRA_SOURCE_DIR}/cmake/Layers.cmake\")
add_library(Qt6::Widgets INTERFACE IMPORTED)
add_subdirectory(src/common)
add_subdirectory(src/receiver/vocabulary)
add_subdirectory(src/platform)
_movra_check_layer_links(problems)
file(WRITE \"\${CMAKE_BINARY_DIR}/problems.txt\" \"\${problems}\")
")
file(WRITE "${project}/src/Unit.c" "")
file(WRITE "${project}/src/common/CMakeLists.txt" "add_library(movra_base INTERFACE)
add_library(movra_widgets INTERFACE)
target_link_libraries(movra_widgets INTERFACE Qt6::Widgets)
add_library(movra_logic STATIC ../Unit.c)
target_link_libraries(movra_logic PRIVATE \"$<BUILD_INTERFACE:movra_widgets>\")
")
file(WRITE "${project}/src/receiver/vocabulary/CMakeLists.txt" "add_library(movra_words INTERFACE)\n")
file(WRITE "${project}/src/platform/CMakeLists.txt" "add_library(plain STATIC ../Unit.c)
target_link_libraries(plain PRIVATE movra_words)
add_library(for_users INTERFACE)
target_link_libraries(for_users INTERFACE movra_words)
add_library(built STATIC ../Unit.c)
target_link_libraries(built PUBLIC \"$<BUILD_INTERFACE:movra_words>\")
add_library(chosen INTERFACE)
target_link_libraries(chosen INTERFACE \"$<IF:$<BOOL:$<TARGET_PROPERTY:X>>,movra_base,movra_words>\")
add_library(legal STATIC ../Unit.c)
target_link_libraries(legal PUBLIC movra_base \"$<BUILD_INTERFACE:movra_base>\")
")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${project}" -B "${project}/build" -G Ninja
  RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(problems "")
if(configured EQUAL 0)
  file(READ "${project}/build/problems.txt" problems)
else()
  set(failures ${failures} "the links project does not configure:\n${output}")
endif()
expect("link edges" "${problems}"
  "movra_logic (common) is a logic library but reaches Qt;\
plain (platform) links movra_words (receiver/vocabulary);\
for_users (platform) links movra_words (receiver/vocabulary);\
built (platform) links movra_words (receiver/vocabulary);\
chosen (platform) links movra_words (receiver/vocabulary)")

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layer check:\n  ${text}")
endif()
