# The layers of src/: each area and the areas its code may include and link
# besides its own, so that a dependency never points up or sideways without the
# table saying so. README.md ("Layers") shows the same table.
#
# An edge the table does not allow is refused twice: at configure time, from
# what the files of src/ and the targets' properties name (movra_check_layers
# below), and as the last step of every build, from what the build really
# compiled, read and linked (cmake/layers.mjs reads build.ninja, the
# compiler's dependency records in .ninja_deps and the targets' link
# properties as the generator evaluated them). Both judge a file by what it
# resolves to, wherever it is spelled; the system's files are those below the
# compiler's own folders, and any other file outside the checkout and the
# build tree is refused. A copy of a file of src/ is known byte for byte only:
# code copied and changed is judged where it lies, by what it includes.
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
# other library (static, object, shared, module or interface) is logic, and
# linking Qt from it, directly or through another library, is refused.
set(MOVRA_QT_LIBRARIES
  movra_ui_kit
  movra_receiver_wizard_views
  movra_receiver_connection_views
  movra_receiver_tray_services movra_receiver_tray_panel
  movra_receiver_model movra_receiver_version_window movra_receiver_app movra_receiver_tray_root
  movra_receiver_wizard_root
  movra_desktop_supervision_views
  movra_desktop_logind movra_desktop_consent_watch movra_desktop_login_item_channel movra_desktop_settings
  movra_desktop_shell_window movra_desktop_shell movra_desktop_notice movra_desktop_updates_app
  movra_desktop_app MovraReceiverMenuBar)

# What a sanitized tree links into every program to check it, belonging to no
# area: the leak check at exit (tests/support/ExitLeakCheck.cpp). Only the
# objects these targets build are let through, and only in such a tree.
set(MOVRA_LAYER_INSTRUMENTATION "")
if(MOVRA_FUZZ OR MOVRA_SANITIZE)
  set(MOVRA_LAYER_INSTRUMENTATION movra_exit_leak_check)
endif()

find_program(MOVRA_NODE NAMES node nodejs REQUIRED)
set(_MOVRA_LAYERS_DIR "${CMAKE_CURRENT_LIST_DIR}")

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


# _movra_real(result path): what a path resolves to, links followed.
function(_movra_real result path)
  if(EXISTS "${path}")
    file(REAL_PATH "${path}" path)
  endif()
  cmake_path(NORMAL_PATH path)
  set(${result} "${path}" PARENT_SCOPE)
endfunction()

# The system's own folders, as the compilers search them: their files are not
# judged. Any other file outside the checkout and the build tree is refused.
function(_movra_find_system_folders)
  set(folders "")
  foreach(folder IN LISTS CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES
      CMAKE_C_IMPLICIT_LINK_DIRECTORIES CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    _movra_real(folder "${folder}")
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  _movra_real(source "${CMAKE_SOURCE_DIR}")
  _movra_real(binary "${CMAKE_BINARY_DIR}")
  set(_MOVRA_SYSTEM_FOLDERS "${folders}" PARENT_SCOPE)
  set(_MOVRA_REAL_SOURCE_DIR "${source}" PARENT_SCOPE)
  set(_MOVRA_REAL_BINARY_DIR "${binary}" PARENT_SCOPE)
endfunction()

# _movra_path_owner(result path): the area of what a file or folder resolves
# to below src/ or below the build tree's src/ (generated files); "-" for any
# other place in the checkout or the build tree; empty for the system's files;
# "!" for any other place.
function(_movra_path_owner result path)
  if(NOT DEFINED _MOVRA_SYSTEM_FOLDERS)
    _movra_find_system_folders()
  endif()
  _movra_real(path "${path}")
  foreach(root IN ITEMS "${_MOVRA_REAL_BINARY_DIR}/src" "${_MOVRA_REAL_SOURCE_DIR}/src")
    cmake_path(IS_PREFIX root "${path}" below)
    if(below)
      file(RELATIVE_PATH relative "${root}" "${path}")
      _movra_area_of(area "${relative}")
      if(NOT area)
        set(area "-")
      endif()
      set(${result} "${area}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  _movra_below_any(below "${path}" "${_MOVRA_REAL_BINARY_DIR}" "${_MOVRA_REAL_SOURCE_DIR}")
  if(below)
    set(${result} "-" PARENT_SCOPE)
    return()
  endif()
  _movra_below_any(below "${path}" ${_MOVRA_SYSTEM_FOLDERS})
  if(below)
    set(${result} "" PARENT_SCOPE)
  else()
    set(${result} "!" PARENT_SCOPE)
  endif()
endfunction()

# _movra_below_any(result path root...): whether path lies below one of the roots.
function(_movra_below_any result path)
  foreach(root IN LISTS ARGN)
    cmake_path(IS_PREFIX root "${path}" below)
    if(below)
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

# _movra_shown(result path): a path as the messages show it (what it resolves
# to), from the checkout.
function(_movra_shown result path)
  _movra_real(path "${path}")
  if(NOT DEFINED _MOVRA_REAL_SOURCE_DIR)
    _movra_find_system_folders()
  endif()
  file(RELATIVE_PATH relative "${_MOVRA_REAL_SOURCE_DIR}" "${path}")
  if(relative MATCHES "^\\.\\.")
    set(relative "${path}")
  endif()
  set(${result} "${relative}" PARENT_SCOPE)
endfunction()

# _movra_target_area(result target): the area of a target defined below src/
# ("-" for a folder of no area), or empty for one defined elsewhere or imported.
function(_movra_target_area result target)
  set(${result} "" PARENT_SCOPE)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(directory ${target} SOURCE_DIR)
  set(root "${CMAKE_SOURCE_DIR}/src")
  cmake_path(IS_PREFIX root "${directory}" NORMALIZE below)
  if(below)
    _movra_path_owner(area "${directory}")
    set(${result} "${area}" PARENT_SCOPE)
  endif()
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

# _movra_rule(result area): the row of an area, as the messages say it.
function(_movra_rule result area)
  set(text "nothing of ours")
  foreach(entry IN LISTS MOVRA_LAYERS)
    if(entry MATCHES "^${area}=(.*)$")
      string(STRIP "${CMAKE_MATCH_1}" row)
      string(REGEX REPLACE "[ \n]+" ", " row "${row}")
      if(row)
        set(text "${row}")
      endif()
    endif()
  endforeach()
  set(${result} "${area} may use ${text}" PARENT_SCOPE)
endfunction()

# What a target takes from the targets it links (usage requirements), and what
# it sets for its own compile and link.
set(_MOVRA_USAGE_PROPERTIES
  INTERFACE_LINK_LIBRARIES INTERFACE_LINK_LIBRARIES_DIRECT INTERFACE_LINK_OPTIONS INTERFACE_LINK_DIRECTORIES
  INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_COMPILE_OPTIONS
  INTERFACE_PRECOMPILE_HEADERS INTERFACE_SOURCES)
set(_MOVRA_OWN_PROPERTIES
  LINK_LIBRARIES LINK_OPTIONS LINK_FLAGS STATIC_LIBRARY_OPTIONS LINK_DIRECTORIES INCLUDE_DIRECTORIES
  COMPILE_OPTIONS COMPILE_FLAGS PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM SOURCES)
set(_MOVRA_IMPORTED_PROPERTIES
  IMPORTED_LOCATION IMPORTED_LOCATION_DEBUG IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO
  IMPORTED_LOCATION_NOCONFIG IMPORTED_IMPLIB IMPORTED_OBJECTS IMPORTED_LINK_INTERFACE_LIBRARIES)

# _movra_word_kind(result property): how the words of a property are read.
function(_movra_word_kind result property)
  if(property MATCHES "LINK_LIBRARIES|LINK_INTERFACE_LIBRARIES")
    set(kind link)
  elseif(property MATCHES "LINK_OPTIONS|LINK_FLAGS|STATIC_LIBRARY_OPTIONS")
    set(kind link-option)
  elseif(property MATCHES "LINK_DIRECTORIES")
    set(kind link-folder)
  elseif(property MATCHES "INCLUDE_DIRECTORIES")
    set(kind include-folder)
  elseif(property MATCHES "COMPILE_OPTIONS|COMPILE_FLAGS")
    set(kind compile-option)
  elseif(property MATCHES "PRECOMPILE_HEADERS_REUSE_FROM")
    set(kind reuse)
  elseif(property MATCHES "PRECOMPILE_HEADERS")
    set(kind header)
  elseif(property MATCHES "IMPORTED_LOCATION|IMPORTED_IMPLIB")
    set(kind linked-file)
  else()
    set(kind source)
  endif()
  set(${result} ${kind} PARENT_SCOPE)
endfunction()

# _movra_words(result value kind): the words of one property entry that name a
# target, a file, a folder or a flag: generator expressions are taken apart,
# since any word in one may be the one chosen; options are split as the
# compiler and linker driver split them.
function(_movra_words result value kind)
  if(value MATCHES "\\$<")
    # "a:b" and "a,b" inside an expression separate; a path has neither.
    string(REGEX REPLACE "[$<>,:; \t\"]+" ";" words "${value}")
  elseif(kind MATCHES "option" AND value MATCHES "^LINKER:(.*)")
    string(REGEX REPLACE "[, \t]+" ";" words "${CMAKE_MATCH_1}")
  elseif(kind MATCHES "option")
    string(REGEX REPLACE "^SHELL:" "" value "${value}")
    string(REGEX REPLACE "[ \t\"]+" ";" words "${value}")
  else()
    set(words "${value}")
  endif()
  list(REMOVE_ITEM words "")
  set(${result} "${words}" PARENT_SCOPE)
endfunction()

# _movra_glued(result value): whether a generator expression in a property
# entry is glued to other text or to another expression where its result is
# used ("wo$<1:rds>", "$<1:wo>$<1:rds>", "$<TARGET_OBJECTS:a$<1:b>>"): the
# name it makes is assembled from pieces no check can read. Conditions and
# the arguments of tests ($<CONFIG:...>, $<STREQUAL:...>) may hold anything.
set(_MOVRA_GENEX_TESTS AND OR NOT BOOL STREQUAL EQUAL IN_LIST VERSION_LESS VERSION_GREATER VERSION_EQUAL
  VERSION_LESS_EQUAL VERSION_GREATER_EQUAL PATH_EQUAL CONFIG PLATFORM_ID C_COMPILER_ID CXX_COMPILER_ID
  C_COMPILER_VERSION CXX_COMPILER_VERSION COMPILE_LANGUAGE LINK_LANGUAGE COMPILE_LANG_AND_ID
  LINK_LANG_AND_ID COMPILE_FEATURES TARGET_EXISTS TARGET_POLICY)
function(_movra_glued result value)
  set(${result} OFF PARENT_SCOPE)
  string(LENGTH "${value}" length)
  # Per depth: what the current part is (out: its text is used; arg: a
  # test's argument; head: the expression's name), whether it holds text,
  # how many expressions it holds, and what its commas do.
  set(depth 0)
  set(mode_0 out)
  set(text_0 OFF)
  set(count_0 0)
  set(split_0 "")
  set(i 0)
  while(i LESS length)
    string(SUBSTRING "${value}" ${i} 2 two)
    string(SUBSTRING "${value}" ${i} 1 c)
    math(EXPR i "${i} + 1")
    if(two STREQUAL "$<")
      math(EXPR i "${i} + 1")
      if(mode_${depth} STREQUAL "out")
        math(EXPR count_${depth} "${count_${depth}} + 1")
      elseif(mode_${depth} STREQUAL "head")
        set(nested_${depth} ON)
      endif()
      math(EXPR depth "${depth} + 1")
      set(mode_${depth} head)
      set(name_${depth} "")
      set(nested_${depth} OFF)
      set(text_${depth} OFF)
      set(count_${depth} 0)
      set(split_${depth} "")
    elseif(depth GREATER 0 AND c STREQUAL ">")
      if(mode_${depth} STREQUAL "out" AND (count_${depth} GREATER 1 OR (count_${depth} GREATER 0 AND text_${depth})))
        set(${result} ON PARENT_SCOPE)
        return()
      endif()
      math(EXPR depth "${depth} - 1")
    elseif(mode_${depth} STREQUAL "head" AND c STREQUAL ":")
      set(name "${name_${depth}}")
      if(nested_${depth} OR name MATCHES "^[01]$")
        set(mode_${depth} out)
      elseif(name IN_LIST _MOVRA_GENEX_TESTS)
        set(mode_${depth} arg)
      elseif(name STREQUAL "IF" OR name MATCHES "^LINK_(LIBRARY|GROUP)$")
        set(mode_${depth} arg)
        set(split_${depth} out)
      else()
        set(mode_${depth} out)
        set(split_${depth} out)
      endif()
    elseif(mode_${depth} STREQUAL "head")
      string(APPEND name_${depth} "${c}")
    elseif((c STREQUAL "," AND split_${depth}) OR (depth EQUAL 0 AND c STREQUAL ";"))
      if(mode_${depth} STREQUAL "out" AND (count_${depth} GREATER 1 OR (count_${depth} GREATER 0 AND text_${depth})))
        set(${result} ON PARENT_SCOPE)
        return()
      endif()
      if(depth GREATER 0)
        set(mode_${depth} ${split_${depth}})
      endif()
      set(text_${depth} OFF)
      set(count_${depth} 0)
    elseif(NOT c MATCHES "[ \t]")
      set(text_${depth} ON)
    endif()
  endwhile()
  if(count_0 GREATER 1 OR (count_0 GREATER 0 AND text_0))
    set(${result} ON PARENT_SCOPE)
  endif()
endfunction()

# _movra_judge_file(target area verb file): a file or folder a target of
# `area` names, added to the caller's `problems` unless its area is one the
# row allows; one elsewhere in the checkout or build tree is refused.
macro(_movra_judge_file target area verb file)
  _movra_path_owner(_owner "${file}")
  if(_owner STREQUAL "-")
    _movra_shown(_shown "${file}")
    list(APPEND problems "${target} (${area}) ${verb} ${_shown}, outside src/: only src/ holds what its code may use")
  elseif(_owner STREQUAL "!")
    _movra_shown(_shown "${file}")
    list(APPEND problems "${target} (${area}) ${verb} ${_shown}, neither ours nor the system's: only src/ and the compiler's own folders hold what its code may use")
  elseif(_owner)
    _movra_layer_allows(_allowed "${area}" "${_owner}")
    if(NOT _allowed)
      _movra_rule(_rule "${area}")
      _movra_shown(_shown "${file}")
      list(APPEND problems "${target} (${area}) ${verb} ${_shown} (${_owner}): ${_rule}")
    endif()
  endif()
endmacro()

# _movra_judge_target(result target area): what a target of src/ compiles,
# includes and links, by every property that reaches its compile and link
# lines, directly or through targets defined outside src/ (followed to the
# targets of src/ they name, whose own rows judge what they use in turn).
function(_movra_judge_target result target area)
  set(problems "")
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    set(properties ${_MOVRA_USAGE_PROPERTIES})
    get_target_property(imported ${current} IMPORTED)
    if(current STREQUAL target)
      list(APPEND properties ${_MOVRA_OWN_PROPERTIES})
    elseif(imported)
      list(APPEND properties ${_MOVRA_IMPORTED_PROPERTIES})
    else()
      # A static library's own links reach its users' link lines too.
      list(APPEND properties LINK_LIBRARIES)
    endif()
    set(via "")
    if(NOT current STREQUAL target)
      set(via " (through ${current})")
    endif()
    foreach(property IN LISTS properties)
      get_target_property(values ${current} ${property})
      if(NOT values)
        continue()
      endif()
      _movra_word_kind(kind ${property})
      # An option's argument may be the next entry ("-include;file").
      set(expect "")
      foreach(value IN LISTS values)
        if(value MATCHES "^::@")
          continue()
        endif()
        if(value MATCHES "\\$<" AND NOT imported)
          # The same entries recur on many targets: each is read once.
          string(MD5 key "${value}")
          get_property(read GLOBAL PROPERTY _MOVRA_GLUED_${key} SET)
          if(read)
            get_property(glued GLOBAL PROPERTY _MOVRA_GLUED_${key})
          else()
            _movra_glued(glued "${value}")
            set_property(GLOBAL PROPERTY _MOVRA_GLUED_${key} "${glued}")
          endif()
          if(glued)
            list(APPEND problems "${target} (${area}) assembles a name from pieces by ${property}${via} (${value}): no check can follow it")
          endif()
        endif()
        _movra_words(words "${value}" ${kind})
        while(words)
          list(POP_FRONT words word)
          set(kind_here ${kind})
          if(expect)
            if(word STREQUAL "-Xclang")
              continue()
            endif()
            set(kind_here ${expect})
            set(expect "")
          elseif(TARGET "${word}" AND NOT kind MATCHES "folder|header")
            get_target_property(aliased ${word} ALIASED_TARGET)
            if(aliased)
              set(word ${aliased})
            endif()
            _movra_target_area(used ${word})
            if(used)
              _movra_layer_allows(allowed "${area}" "${used}")
              if(NOT allowed)
                _movra_rule(rule "${area}")
                list(APPEND problems "${target} (${area}) uses ${word} (${used}) by ${property}${via}: ${rule}")
              endif()
            elseif(NOT word STREQUAL current)
              list(APPEND pending ${word})
            endif()
            continue()
          elseif(word MATCHES "^-Wl,")
            string(REPLACE "," ";" parts "${word}")
            list(REMOVE_AT parts 0)
            list(PREPEND words ${parts})
            continue()
          elseif(kind MATCHES "option" AND word MATCHES "^--?(include-pch|include|imacros)=?(.*)$")
            set(kind_here forced)
            set(word "${CMAKE_MATCH_2}")
          elseif(kind MATCHES "option" AND word MATCHES "^-(I|isystem|iquote|idirafter)(.*)$")
            set(kind_here include-folder)
            set(word "${CMAKE_MATCH_2}")
          elseif(kind MATCHES "link" AND word MATCHES "^-L(.*)$")
            set(kind_here link-folder)
            set(word "${CMAKE_MATCH_1}")
          elseif(kind MATCHES "link" AND word MATCHES "^-l:?(.+)$|^[A-Za-z0-9_+][A-Za-z0-9_.+-]*$")
            # A library the linker looks up by name: ours when a target makes it.
            string(REGEX REPLACE "^-l:?|^lib|\\.(a|so)$" "" name "${word}")
            string(REGEX REPLACE "^lib" "" name "${name}")
            get_property(named GLOBAL PROPERTY _MOVRA_OUTPUT_${name})
            if(named)
              _movra_target_area(used ${named})
              _movra_layer_allows(allowed "${area}" "${used}")
              if(used AND NOT allowed)
                _movra_rule(rule "${area}")
                list(APPEND problems "${target} (${area}) links ${word}, the library of ${named} (${used}), by ${property}${via}: ${rule}")
              endif()
            endif()
            continue()
          endif()
          if(word STREQUAL "")
            set(expect ${kind_here})
            continue()
          endif()
          if(kind_here STREQUAL "header" AND word MATCHES "^[<\"](.*)[>\"]$")
            set(word "${CMAKE_SOURCE_DIR}/src/${CMAKE_MATCH_1}")
          elseif(kind_here STREQUAL "forced" AND NOT IS_ABSOLUTE "${word}")
            # Looked up from the compiler's folder, then the include path.
            if(EXISTS "${binary_dir}/${word}")
              set(word "${binary_dir}/${word}")
            else()
              set(word "${CMAKE_SOURCE_DIR}/src/${word}")
            endif()
          elseif(kind_here MATCHES "reuse" OR word MATCHES "^-"
              OR NOT word MATCHES "/|\\.(a|so|o|c|cc|cpp|cxx|h|hh|hpp|hxx|inc|ipp|tcc)$")
            continue()
          endif()
          if(NOT IS_ABSOLUTE "${word}")
            if(EXISTS "${source_dir}/${word}" OR kind_here MATCHES "folder")
              set(word "${source_dir}/${word}")
            else()
              set(word "${binary_dir}/${word}")
            endif()
          endif()
          cmake_path(NORMAL_PATH word)
          if(kind_here STREQUAL "include-folder")
            _movra_real(real "${word}")
            if(NOT real STREQUAL "${_MOVRA_REAL_SOURCE_DIR}/src")
              _movra_judge_file(${target} "${area}" "adds to its include path${via}" "${word}")
            endif()
          elseif(kind_here STREQUAL "link-folder")
            _movra_path_owner(owner "${word}")
            _movra_shown(shown "${word}")
            if(owner STREQUAL "!")
              list(APPEND problems "${target} (${area}) looks for libraries in ${shown}${via}, neither ours nor the system's: only src/ and the compiler's own folders hold what its code may use")
            elseif(owner)
              list(APPEND problems "${target} (${area}) looks for libraries in ${shown}${via}: a library of ours is linked by its target")
            endif()
          elseif(kind_here STREQUAL "forced")
            _movra_judge_file(${target} "${area}" "includes by force${via}" "${word}")
          elseif(kind_here STREQUAL "source")
            _movra_judge_file(${target} "${area}" "compiles${via}" "${word}")
          elseif(kind_here STREQUAL "header")
            _movra_judge_file(${target} "${area}" "precompiles${via}" "${word}")
          else()
            _movra_judge_file(${target} "${area}" "links${via}" "${word}")
          endif()
        endwhile()
      endforeach()
    endforeach()
    # A precompiled header reused from another target is that target's headers.
    get_target_property(reused ${current} PRECOMPILE_HEADERS_REUSE_FROM)
    if(reused AND current STREQUAL target)
      _movra_target_area(used ${reused})
      if(used)
        _movra_layer_allows(allowed "${area}" "${used}")
        if(NOT allowed)
          _movra_rule(rule "${area}")
          list(APPEND problems "${target} (${area}) reuses the precompiled headers of ${reused} (${used}): ${rule}")
        endif()
      endif()
    endif()
  endwhile()
  set(${result} "${problems}" PARENT_SCOPE)
endfunction()

# _movra_reaches_qt(result target): whether a target, or what it links in turn
# by any way (its own links, INTERFACE links, generator expressions, a file or
# -l name), is Qt.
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
    if(library MATCHES "^Qt[56]?::|(^|/|-l:?)(lib)?Qt[56][A-Za-z]*(\\.|$)")
      set(${result} ON PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${library})
      continue()
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INTERFACE_LINK_LIBRARIES_DIRECT
        LINK_OPTIONS INTERFACE_LINK_OPTIONS IMPORTED_LOCATION)
      get_target_property(links ${library} ${property})
      if(links)
        foreach(link IN LISTS links)
          _movra_words(words "${link}" link)
          list(APPEND pending ${words})
        endforeach()
      endif()
    endforeach()
  endwhile()
endfunction()

# Every target of src/ uses only what its area may use, and only the libraries
# of MOVRA_QT_LIBRARIES reach Qt; no target at all makes a folder below src/ an
# include root, since an include must name the area it reaches. Tests,
# benchmarks and tools may use anything.
function(_movra_check_layer_targets result)
  set(problems "")
  movra_targets_below(targets "${CMAKE_SOURCE_DIR}")
  foreach(target IN LISTS targets)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    set_property(GLOBAL PROPERTY _MOVRA_OUTPUT_${name} ${target})
  endforeach()
  _movra_find_system_folders()
  set(root "${_MOVRA_REAL_SOURCE_DIR}/src")
  foreach(target IN LISTS targets)
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
      get_target_property(folders ${target} ${property})
      if(NOT folders)
        continue()
      endif()
      foreach(folder IN LISTS folders)
        _movra_words(words "${folder}" include-folder)
        foreach(word IN LISTS words)
          if(IS_ABSOLUTE "${word}")
            _movra_real(word "${word}")
          endif()
          cmake_path(IS_PREFIX root "${word}" NORMALIZE below)
          cmake_path(COMPARE "${word}" EQUAL "${root}" same)
          if(below AND NOT same AND NOT word MATCHES "^\\.")
            _movra_shown(shown "${word}")
            list(APPEND problems "${target} adds ${shown} to its include path (${property}): src/ itself is the one include root below src/, so that an include names its area")
          endif()
        endforeach()
      endforeach()
    endforeach()
    _movra_target_area(area ${target})
    if(area STREQUAL "-")
      get_target_property(directory ${target} SOURCE_DIR)
      file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${directory}")
      list(APPEND problems "${target} is defined in ${shown}, a folder of no area: the table names every area below src/")
      continue()
    elseif(NOT area)
      continue()
    endif()
    _movra_judge_target(found ${target} "${area}")
    list(APPEND problems ${found})
    get_target_property(type ${target} TYPE)
    # A bundled module's copy for the test bundle is the module.
    string(REGEX REPLACE "_test_anchor$" "" original ${target})
    if(type MATCHES "LIBRARY$" AND NOT original IN_LIST MOVRA_QT_LIBRARIES)
      _movra_reaches_qt(links_qt ${target})
      if(links_qt)
        list(APPEND problems "${target} (${area}) is a logic library but reaches Qt: only the libraries of MOVRA_QT_LIBRARIES may")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES problems)
  set(${result} "${problems}" PARENT_SCOPE)
endfunction()

# _movra_write_layer_table(path): the table, every target's area and type and
# where Qt's headers lie, for cmake/layers.mjs. Rewritten only when it
# changes, so that the build's layer step runs again only then.
function(_movra_write_layer_table path)
  set(rows "")
  foreach(entry IN LISTS MOVRA_LAYERS)
    string(REGEX REPLACE "=.*" "" area "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" used "${entry}")
    string(STRIP "${used}" used)
    string(REGEX REPLACE "[ \n]+" "\", \"" used "${used}")
    if(used)
      set(used "\"${used}\"")
    endif()
    string(APPEND rows "    \"${area}\": [${used}],\n")
  endforeach()
  string(REGEX REPLACE ",\n$" "\n" rows "${rows}")
  set(targets "")
  movra_targets_below(all "${CMAKE_SOURCE_DIR}")
  foreach(target IN LISTS all)
    _movra_target_area(area ${target})
    get_target_property(type ${target} TYPE)
    string(APPEND targets "    \"${target}\": {\"area\": \"${area}\", \"type\": \"${type}\"},\n")
  endforeach()
  string(REGEX REPLACE ",\n$" "\n" targets "${targets}")
  set(qt_roots "")
  if(TARGET Qt6::Core)
    get_target_property(folders Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
    foreach(folder IN LISTS folders)
      if(NOT folder MATCHES "\\$<")
        list(APPEND qt_roots "\"${folder}\"")
      endif()
    endforeach()
  endif()
  list(JOIN qt_roots ", " qt_roots)
  set(qt_libraries "")
  foreach(library IN LISTS MOVRA_QT_LIBRARIES)
    list(APPEND qt_libraries "\"${library}\"" "\"${library}_test_anchor\"")
  endforeach()
  list(JOIN qt_libraries ", " qt_libraries)
  set(instrumentation "")
  foreach(target IN LISTS MOVRA_LAYER_INSTRUMENTATION)
    list(APPEND instrumentation "\"${target}\"")
  endforeach()
  list(JOIN instrumentation ", " instrumentation)
  set(system "")
  foreach(folder IN LISTS _MOVRA_SYSTEM_FOLDERS)
    list(APPEND system "\"${folder}\"")
  endforeach()
  list(JOIN system ", " system)
  file(WRITE "${path}.new" "{\n  \"source\": \"${CMAKE_SOURCE_DIR}\",\n  \"binary\": \"${CMAKE_BINARY_DIR}\",\n"
    "  \"rows\": {\n${rows}  },\n  \"qtLibraries\": [${qt_libraries}],\n  \"qtIncludeRoots\": [${qt_roots}],\n"
    "  \"instrumentation\": [${instrumentation}],\n  \"systemFolders\": [${system}],\n"
    "  \"targets\": {\n${targets}  }\n}\n")
  configure_file("${path}.new" "${path}" COPYONLY)
  file(REMOVE "${path}.new")
endfunction()

# _movra_check_layer_sources(result table): every folder below src/ lies in an
# area, and every include of every file there reaches what its area may use
# (cmake/layers.mjs, which looks each include up as the compiler does).
function(_movra_check_layer_sources result table)
  execute_process(COMMAND "${MOVRA_NODE}" "${_MOVRA_LAYERS_DIR}/layers.mjs" sources "${table}"
    RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  set(problems "")
  if(failed)
    # The first line is the heading; a problem a line below it.
    string(STRIP "${output}${errors}" output)
    if(NOT output MATCHES "^Layer check")
      set(output "heading\n  cmake/layers.mjs failed: ${output}")
    endif()
    string(REPLACE ";" "\\;" output "${output}")
    string(REPLACE "\n  " ";" problems "${output}")
    list(REMOVE_AT problems 0)
  endif()
  set(${result} "${problems}" PARENT_SCOPE)
endfunction()

# _movra_layer_problems(result): what configure refuses: the table, the files
# of src/ and every target's properties. Also writes the table for the build's
# step.
function(_movra_layer_problems result)
  set(table "${CMAKE_BINARY_DIR}/CMakeFiles/movra-layers.json")
  _movra_find_system_folders()
  _movra_write_layer_table("${table}")
  _movra_check_layer_table(rows ${MOVRA_AREAS})
  _movra_check_layer_sources(sources "${table}")
  _movra_check_layer_targets(targets)
  set(${result} ${rows} ${sources} ${targets} PARENT_SCOPE)
endfunction()

# _movra_add_layer_step(): the build's last step, movra_layers_built, which
# judges what the build really compiled, read and linked once every target of
# src/ is built, and fails the build on an edge the table does not allow.
function(_movra_add_layer_step)
  set(table "${CMAKE_BINARY_DIR}/CMakeFiles/movra-layers.json")
  movra_targets_below(all "${CMAKE_SOURCE_DIR}")
  set(built "")
  set(files "")
  foreach(target IN LISTS all)
    _movra_target_area(area ${target})
    if(NOT area)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type MATCHES "EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY")
      list(APPEND files ${target})
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND built ${target})
    endif()
  endforeach()
  # What every target links and passes on, as the generator evaluates it: a
  # library or interface of src/ that only tests or benchmarks link leaves no
  # link line of its own to judge.
  set(links "${CMAKE_BINARY_DIR}/CMakeFiles/movra-layers-links.txt")
  set(content "")
  foreach(target IN LISTS all)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      # Evaluated as the target itself would; $<LINK_LANGUAGE> has a meaning
      # only on a link line, so an entry with it is left for its pieces.
      get_target_property(value ${target} ${property})
      set(evaluated "$<TARGET_PROPERTY:${target},${property}>")
      if(NOT value MATCHES "LINK_LANG")
        set(evaluated "$<TARGET_GENEX_EVAL:${target},${evaluated}>")
      endif()
      string(APPEND content "${target}\t${property}\t${evaluated}\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT "${links}" CONTENT "${content}")
  set(stamp "${CMAKE_BINARY_DIR}/CMakeFiles/movra-layers-built.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${MOVRA_NODE}" "${_MOVRA_LAYERS_DIR}/layers.mjs" built "${table}" "${links}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${files} "${_MOVRA_LAYERS_DIR}/layers.mjs" "${table}" "${links}"
    COMMENT "Layer check of what the build compiled, read and linked"
    VERBATIM)
  add_custom_target(movra_layers_built ALL DEPENDS "${stamp}")
  if(built)
    add_dependencies(movra_layers_built ${built})
  endif()
endfunction()

# Run once every area and its tests are defined (deferred from the top folder).
function(movra_check_layers)
  _movra_layer_problems(problems)
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Layer check (cmake/Layers.cmake): edges the table does not allow\n  ${text}")
  endif()
  _movra_add_layer_step()
endfunction()
