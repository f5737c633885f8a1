# The layers of src/: each area and the areas its code may include and link
# besides its own. An edge not in this table is refused at configure time, so
# that a dependency never points up or sideways without the table saying so.
# README.md ("Layers") shows the same table.
set(MOVRA_LAYERS
  "common="
  "platform=common"
  "relay=platform common"
  "codex-bridge=platform common"
  "handshakes=relay platform common"
  "receiver/vocabulary=common"
  "receiver/ui-kit=common"
  "receiver/wizard=receiver/vocabulary receiver/ui-kit common"
  "receiver/connections=receiver/vocabulary receiver/ui-kit common"
  "receiver/tray=receiver/connections receiver/wizard receiver/vocabulary receiver/ui-kit common"
  "receiver/core=receiver/tray receiver/connections receiver/wizard receiver/vocabulary receiver/ui-kit
    handshakes relay platform common"
  "desktop/supervision=receiver/vocabulary handshakes platform common"
  "desktop/onboarding=desktop/supervision platform common"
  "desktop/shell=desktop/onboarding desktop/supervision receiver/core receiver/wizard receiver/vocabulary
    receiver/ui-kit handshakes platform common")

# The libraries of src/ that may reach Qt: views, windows and app shells. Every
# other library is logic, and linking Qt from it, directly or through another
# library, is refused.
set(MOVRA_QT_LIBRARIES
  movra_ui_kit
  movra_receiver_wizard_views
  movra_receiver_connection_views
  movra_receiver_tray_services movra_receiver_tray_panel
  movra_receiver_model movra_receiver_version_window movra_receiver_app movra_receiver_tray_root
  movra_receiver_wizard_root
  movra_desktop_supervision_views
  movra_desktop_logind movra_desktop_consent_watch movra_desktop_login_item_channel movra_desktop_settings
  movra_desktop_shell_window movra_desktop_shell movra_desktop_updates_app
  movra_desktop_app)

# _movra_area_of(result path): the area of a path below src/ (a file, a folder
# or an include such as "receiver/wizard/X.h"), or empty.
function(_movra_area_of result path)
  set(found "")
  foreach(entry IN LISTS MOVRA_LAYERS)
    string(REGEX REPLACE "=.*" "" area "${entry}")
    string(LENGTH "${area}" length)
    string(LENGTH "${found}" found_length)
    if((path STREQUAL area OR path MATCHES "^${area}/") AND length GREATER found_length)
      set(found "${area}")
    endif()
  endforeach()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# _movra_layer_allows(result from to): whether code of area `from` may use area `to`.
function(_movra_layer_allows result from to)
  set(${result} OFF PARENT_SCOPE)
  if(from STREQUAL to)
    set(${result} ON PARENT_SCOPE)
    return()
  endif()
  foreach(entry IN LISTS MOVRA_LAYERS)
    if(entry MATCHES "^${from}=(.*)$")
      string(REGEX REPLACE "[ \n]+" ";" allowed "${CMAKE_MATCH_1}")
      if(to IN_LIST allowed)
        set(${result} ON PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
endfunction()

# _movra_target_area(result target): the area of a target defined below src/, or empty.
function(_movra_target_area result target)
  set(${result} "" PARENT_SCOPE)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(directory ${target} SOURCE_DIR)
  file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}/src" "${directory}")
  if(relative MATCHES "^\\.\\.")
    return()
  endif()
  _movra_area_of(area "${relative}")
  set(${result} "${area}" PARENT_SCOPE)
endfunction()

# movra_targets_below(result directory): the targets defined in a source
# directory added to the build and in every directory added below it.
function(movra_targets_below result directory)
  set(found "")
  set(pending "${directory}")
  while(pending)
    list(POP_FRONT pending directory)
    get_directory_property(more DIRECTORY "${directory}" SUBDIRECTORIES)
    list(APPEND pending ${more})
    get_directory_property(targets DIRECTORY "${directory}" BUILDSYSTEM_TARGETS)
    list(APPEND found ${targets})
  endwhile()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# Every target of src/ links only what its area may use, and only the libraries
# of MOVRA_QT_LIBRARIES reach Qt. Tests, benchmarks and tools may use anything.
function(_movra_check_layer_links result)
  set(problems "")
  movra_targets_below(targets "${CMAKE_SOURCE_DIR}")
  foreach(target IN LISTS targets)
    _movra_target_area(area ${target})
    if(NOT area)
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    foreach(library IN LISTS libraries)
      if(library MATCHES "^::@|^\\$<")
        continue()
      endif()
      _movra_target_area(used ${library})
      if(used)
        _movra_layer_allows(allowed "${area}" "${used}")
        if(NOT allowed)
          list(APPEND problems "${target} (${area}) links ${library} (${used})")
        endif()
      endif()
    endforeach()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT target IN_LIST MOVRA_QT_LIBRARIES AND libraries)
      _movra_links_qt(links_qt ${libraries})
      if(links_qt)
        list(APPEND problems "${target} (${area}) is a logic library but reaches Qt")
      endif()
    endif()
  endforeach()
  set(${result} "${problems}" PARENT_SCOPE)
endfunction()

# Every quoted include of a source below src/ names its own area or one its
# area may use; this also catches a header-only edge that no link shows.
function(_movra_check_layer_includes result)
  file(GLOB_RECURSE sources RELATIVE "${CMAKE_SOURCE_DIR}/src"
    "${CMAKE_SOURCE_DIR}/src/*.h" "${CMAKE_SOURCE_DIR}/src/*.cpp" "${CMAKE_SOURCE_DIR}/src/*.in")
  set(problems "")
  foreach(source IN LISTS sources)
    _movra_area_of(area "${source}")
    if(NOT area)
      continue()
    endif()
    file(STRINGS "${CMAKE_SOURCE_DIR}/src/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
      _movra_area_of(used "${included}")
      if(used)
        _movra_layer_allows(allowed "${area}" "${used}")
        if(NOT allowed)
          list(APPEND problems "src/${source} (${area}) includes ${included} (${used})")
        endif()
      endif()
    endforeach()
  endforeach()
  set(${result} "${problems}" PARENT_SCOPE)
endfunction()

# _movra_check_layer_table(result areas...): every area has a row, and the rows
# point one way (no area reaches itself through the others).
function(_movra_check_layer_table result)
  set(problems "")
  set(rows "")
  foreach(entry IN LISTS MOVRA_LAYERS)
    string(REGEX REPLACE "=.*" "" area "${entry}")
    list(APPEND rows "${area}")
  endforeach()
  foreach(area IN LISTS ARGN)
    if(NOT area IN_LIST rows)
      list(APPEND problems "the area ${area} has no row")
    endif()
  endforeach()
  # Peel off the areas that use only areas already peeled; what is left is a cycle.
  set(left ${rows})
  set(progress ON)
  while(left AND progress)
    set(progress OFF)
    foreach(area IN LISTS left)
      set(ready ON)
      foreach(other IN LISTS left)
        _movra_layer_allows(uses "${area}" "${other}")
        if(uses AND NOT other STREQUAL area)
          set(ready OFF)
        endif()
      endforeach()
      if(ready)
        list(REMOVE_ITEM left "${area}")
        set(progress ON)
      endif()
    endforeach()
  endwhile()
  if(left)
    list(JOIN left ", " names)
    list(APPEND problems "the rows of ${names} use each other")
  endif()
  set(${result} "${problems}" PARENT_SCOPE)
endfunction()

# Run once every area and its tests are defined.
function(movra_check_layers)
  _movra_check_layer_table(table ${MOVRA_AREAS})
  _movra_check_layer_includes(includes)
  _movra_check_layer_links(links)
  set(problems ${table} ${includes} ${links})
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Layer check (cmake/Layers.cmake): edges the table does not allow\n  ${text}")
  endif()
endfunction()
