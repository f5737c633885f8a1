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
  "ui-kit=common"
  "receiver/wizard=receiver/vocabulary ui-kit common"
  "receiver/connections=receiver/vocabulary ui-kit common"
  "receiver/tray=receiver/connections receiver/wizard receiver/vocabulary ui-kit common"
  "receiver/core=receiver/tray receiver/connections receiver/wizard receiver/vocabulary ui-kit
    handshakes relay platform common"
  "desktop/supervision=receiver/vocabulary handshakes platform common"
  "desktop/onboarding=desktop/supervision platform common"
  "desktop/login-item=handshakes platform common"
  "desktop/quit="
  "desktop/shell=desktop/login-item desktop/onboarding desktop/supervision receiver/core receiver/wizard
    receiver/vocabulary ui-kit handshakes platform common"
  "desktop/updates=desktop/shell desktop/quit desktop/login-item desktop/supervision handshakes platform common"
  "desktop/app=desktop/updates desktop/shell desktop/quit desktop/login-item desktop/onboarding desktop/supervision
    ui-kit handshakes platform common")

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

# _movra_link_names(result link): the targets a link list entry names. A plain
# entry names itself; a generator expression ($<BUILD_INTERFACE:x>, $<IF:...,x,y>,
# $<LINK_ONLY:x>) names every target written in it, since any of them may be
# the one chosen; the "::@" markers of a link made from another folder name none.
function(_movra_link_names result link)
  set(names "")
  if(link MATCHES "^\\$<")
    string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)?" words "${link}")
    foreach(word IN LISTS words)
      if(TARGET ${word})
        list(APPEND names ${word})
      endif()
    endforeach()
  elseif(NOT link MATCHES "^::@")
    set(names "${link}")
  endif()
  set(${result} "${names}" PARENT_SCOPE)
endfunction()

# _movra_target_links(result target): the targets a target links, privately,
# publicly or for its users alone (INTERFACE), generator expressions unpacked.
function(_movra_target_links result target)
  set(found "")
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${target} ${property})
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      _movra_link_names(names "${link}")
      list(APPEND found ${names})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# _movra_reaches_qt(result target): whether a target, or what it links in turn
# by any of the ways above, is a Qt module.
function(_movra_reaches_qt result target)
  set(${result} OFF PARENT_SCOPE)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending library)
    if(library IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${library})
    if(library MATCHES "^Qt6?::")
      set(${result} ON PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${library})
      continue()
    endif()
    get_target_property(imported ${library} IMPORTED)
    if(NOT imported)
      _movra_target_links(more ${library})
      list(APPEND pending ${more})
    endif()
  endwhile()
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
    _movra_target_links(libraries ${target})
    foreach(library IN LISTS libraries)
      _movra_target_area(used ${library})
      if(used)
        _movra_layer_allows(allowed "${area}" "${used}")
        if(NOT allowed)
          list(APPEND problems "${target} (${area}) links ${library} (${used})")
        endif()
      endif()
    endforeach()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT target IN_LIST MOVRA_QT_LIBRARIES)
      _movra_reaches_qt(links_qt ${target})
      if(links_qt)
        list(APPEND problems "${target} (${area}) is a logic library but reaches Qt")
      endif()
    endif()
  endforeach()
  set(${result} "${problems}" PARENT_SCOPE)
endfunction()

# _movra_include_target(result source directive): the file below src/ that the
# include directive of src/<source> reaches, as the compiler finds it, or
# "outside" when it reaches out of src/, or "computed" when the directive
# names a macro instead of a file. Quoted paths look in the including file's
# folder first, then in src/; a path with a "." or ".." step or an absolute
# one is taken from the including file's folder whatever its brackets, so that
# no spelling of a header lets it change area.
function(_movra_include_target result source directive)
  if(directive MATCHES "^\"([^\"]*)\"")
    set(path "${CMAKE_MATCH_1}")
    set(quoted ON)
  elseif(directive MATCHES "^<([^>]*)>")
    set(path "${CMAKE_MATCH_1}")
    set(quoted OFF)
  else()
    set(${result} "computed" PARENT_SCOPE)
    return()
  endif()
  set(root "${CMAKE_SOURCE_DIR}/src")
  get_filename_component(folder "${root}/${source}" DIRECTORY)
  if(IS_ABSOLUTE "${path}" OR path MATCHES "(^|/)\\.\\.?(/|$)")
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${folder}" NORMALIZE OUTPUT_VARIABLE found)
    set(climbs ON)
  elseif(quoted AND EXISTS "${folder}/${path}")
    set(found "${folder}/${path}")
    set(climbs OFF)
  else()
    set(found "${root}/${path}")
    set(climbs OFF)
  endif()
  cmake_path(IS_PREFIX root "${found}" NORMALIZE inside)
  if(NOT inside)
    if(climbs)
      set(${result} "outside" PARENT_SCOPE)
    else()
      set(${result} "" PARENT_SCOPE)
    endif()
    return()
  endif()
  file(RELATIVE_PATH relative "${root}" "${found}")
  set(${result} "${relative}" PARENT_SCOPE)
endfunction()

# Every include of a source below src/, in quotes or angle brackets, reaches
# its own area or one its area may use; this also catches a header-only edge
# that no link shows. An include through a macro is refused: no check can
# follow it.
function(_movra_check_layer_includes result)
  file(GLOB_RECURSE sources RELATIVE "${CMAKE_SOURCE_DIR}/src"
    "${CMAKE_SOURCE_DIR}/src/*.h" "${CMAKE_SOURCE_DIR}/src/*.cpp" "${CMAKE_SOURCE_DIR}/src/*.in")
  set(problems "")
  foreach(source IN LISTS sources)
    _movra_area_of(area "${source}")
    if(NOT area)
      continue()
    endif()
    file(STRINGS "${CMAKE_SOURCE_DIR}/src/${source}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[ \t]*#[ \t]*include(_next)?([ \t]+|[\"<])")
        continue()
      endif()
      string(REGEX REPLACE "^[ \t]*#[ \t]*include(_next)?[ \t]*" "" directive "${line}")
      _movra_include_target(included "${source}" "${directive}")
      if(included STREQUAL "computed")
        list(APPEND problems "src/${source} (${area}) includes through a macro: ${directive}")
        continue()
      elseif(included STREQUAL "outside")
        list(APPEND problems "src/${source} (${area}) includes ${directive}, outside src/")
        continue()
      endif()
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
