# The application bundles and code signing of the build.
#
#   movra_sign_executable(target IDENTIFIER id [TEAM team] [INFO plist] [KEY product|test|adhoc])
#       signs the target's file after every link (KEY product by default; TEAM
#       defaults to MOVRA_SIGNING_TEAM and is required with KEY test).
#   movra_bundle_add_executable(target DESTINATION <dest> [IDENTIFIER id] [TEAM team] [KEY ...])
#       copies the target into the bundle; with IDENTIFIER it is also signed as above
#       (the main executables get their bundle's Info.plist as information dictionary).
#   movra_bundle_add_resources(DESTINATION <dest> [SUBDIRECTORY dir] FILES ... | DIRECTORY dir)
#
# <dest> is one of "MacOS", "Resources", "Receiver MacOS", "Receiver Resources".
# The target `bundle` (part of the default build) assembles
# build/bundle/Movra Desktop.app with Contents/Helpers/Movra Desktop Receiver.app,
# signs both with the product key and verifies the result. It is the product:
# its programs trust the product key only.
#
# With MOVRA_TEST_ANCHORS the target `test-bundle` assembles the same layout in
# build/test-bundle/ from copies of the bundled programs linked with the test
# vendor anchor (targets <name>_test_anchor), for tests whose stand-ins of
# outside vendors' programs are signed with that anchor's key.
#
# Signed executables are stripped before they are signed; the debug
# information and symbols stay beside the build output as <file>.debug (found
# by its debug link), outside every signed tree.
#
# This file also runs in script mode (cmake -P) as the assembly step.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT IS_ABSOLUTE "${MOVRA_BUNDLE_OUT}" OR NOT EXISTS "${MOVRA_BUNDLE_LIST}")
    message(FATAL_ERROR "bundle: MOVRA_BUNDLE_OUT and MOVRA_BUNDLE_LIST are required")
  endif()
  # Assembly: MOVRA_BUNDLE_LIST names a file of lines "kind|destination|source".
  set(app "${MOVRA_BUNDLE_OUT}/Movra Desktop.app")
  set(stage "${MOVRA_BUNDLE_OUT}/.staging")
  set(receiver "Contents/Helpers/Movra Desktop Receiver.app")
  file(REMOVE_RECURSE "${stage}")
  file(MAKE_DIRECTORY "${stage}/Movra Desktop.app/Contents/MacOS" "${stage}/Movra Desktop.app/Contents/Resources"
    "${stage}/Movra Desktop.app/${receiver}/Contents/MacOS" "${stage}/Movra Desktop.app/${receiver}/Contents/Resources")
  file(STRINGS "${MOVRA_BUNDLE_LIST}" entries)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 kind)
    list(GET parts 1 destination)
    list(GET parts 2 source)
    if(destination STREQUAL "Desktop Info")
      set(target_dir "${stage}/Movra Desktop.app/Contents")
    elseif(destination STREQUAL "Receiver Info")
      set(target_dir "${stage}/Movra Desktop.app/${receiver}/Contents")
    elseif(destination MATCHES "^Receiver (MacOS|Resources)(/.*)?$")
      set(target_dir "${stage}/Movra Desktop.app/${receiver}/Contents/${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    elseif(destination MATCHES "^(MacOS|Resources)(/.*)?$")
      set(target_dir "${stage}/Movra Desktop.app/Contents/${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    else()
      message(FATAL_ERROR "unknown bundle destination ${destination}")
    endif()
    file(MAKE_DIRECTORY "${target_dir}")
    if(kind STREQUAL "info")
      file(COPY_FILE "${source}" "${target_dir}/Info.plist" ONLY_IF_DIFFERENT)
    elseif(kind STREQUAL "directory")
      file(COPY "${source}/" DESTINATION "${target_dir}" FOLLOW_SYMLINK_CHAIN)
    else()
      file(COPY "${source}" DESTINATION "${target_dir}" FOLLOW_SYMLINK_CHAIN)
    endif()
  endforeach()
  if(NOT MOVRA_SIGNING_KEY OR NOT EXISTS "${MOVRA_SIGNING_KEY}")
    message(FATAL_ERROR "bundle: no private key to sign with; set MOVRA_RELEASE_PRIVATE_KEY")
  endif()
  execute_process(COMMAND "${MOVRA_CODESIGN}" sign-bundle --key "${MOVRA_SIGNING_KEY}" --team "${MOVRA_TEAM}"
    "${stage}/Movra Desktop.app" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "bundle: signing failed")
  endif()
  execute_process(COMMAND "${MOVRA_CODESIGN}" verify "${stage}/Movra Desktop.app" RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "bundle: the signed bundle does not verify")
  endif()
  file(REMOVE_RECURSE "${app}")
  file(RENAME "${stage}/Movra Desktop.app" "${app}")
  file(REMOVE_RECURSE "${stage}")
  return()
endif()

include_guard(GLOBAL)

set(MOVRA_BUNDLE_ENVIRONMENT "dev" CACHE STRING "Environment of the bundles: dev or prod")
set_property(CACHE MOVRA_BUNDLE_ENVIRONMENT PROPERTY STRINGS dev prod)
set(MOVRA_BUNDLE_VERSION "0.1.0" CACHE STRING "CFBundleShortVersionString of both bundles")
set(MOVRA_BUNDLE_BUILD "1" CACHE STRING "CFBundleVersion of both bundles")
set(MOVRA_BUNDLE_START_URL "" CACHE STRING "MovraStartURL of the desktop app (empty: the environment's web app home)")
set(MOVRA_BUNDLE_RECEIVER_ENDPOINT "" CACHE STRING "MovraReceiverEndpoint of the desktop app")
if(MOVRA_BUNDLE_ENVIRONMENT STREQUAL "prod")
  set(MOVRA_DESKTOP_BUNDLE_IDENTIFIER "com.movra.web-desktop.prod" CACHE INTERNAL "")
  set(MOVRA_RECEIVER_BUNDLE_IDENTIFIER "com.movra.desktop-receiver.prod" CACHE INTERNAL "")
  set(MOVRA_BUNDLE_CALLBACK_SCHEME "movra-prod" CACHE INTERNAL "")
  set(MOVRA_BUNDLE_STATE_DIRECTORY "Movra Receiver PROD" CACHE INTERNAL "")
  # The desktop app's own word for the environment and its web app's home.
  set(MOVRA_DESKTOP_ENVIRONMENT "production" CACHE INTERNAL "")
  set(MOVRA_DESKTOP_DEFAULT_START_URL "https://movra.app/" CACHE INTERNAL "")
elseif(MOVRA_BUNDLE_ENVIRONMENT STREQUAL "dev")
  set(MOVRA_DESKTOP_BUNDLE_IDENTIFIER "com.movra.web-desktop.dev" CACHE INTERNAL "")
  set(MOVRA_RECEIVER_BUNDLE_IDENTIFIER "com.movra.desktop-receiver" CACHE INTERNAL "")
  set(MOVRA_BUNDLE_CALLBACK_SCHEME "movra-dev" CACHE INTERNAL "")
  set(MOVRA_BUNDLE_STATE_DIRECTORY "Movra Desktop Receiver" CACHE INTERNAL "")
  set(MOVRA_DESKTOP_ENVIRONMENT "dev" CACHE INTERNAL "")
  set(MOVRA_DESKTOP_DEFAULT_START_URL "https://dev.movra.app/" CACHE INTERNAL "")
else()
  message(FATAL_ERROR "MOVRA_BUNDLE_ENVIRONMENT must be dev or prod")
endif()

# Where later tests and the run command find the assembled bundles.
set(MOVRA_BUNDLE_DIR "${CMAKE_BINARY_DIR}/bundle" CACHE INTERNAL "")
set(MOVRA_DESKTOP_BUNDLE "${MOVRA_BUNDLE_DIR}/Movra Desktop.app" CACHE INTERNAL "")
set(MOVRA_RECEIVER_BUNDLE "${MOVRA_DESKTOP_BUNDLE}/Contents/Helpers/Movra Desktop Receiver.app" CACHE INTERNAL "")
# The same layout built for tests only (see `test-bundle` above).
set(MOVRA_TEST_BUNDLE_DIR "${CMAKE_BINARY_DIR}/test-bundle" CACHE INTERNAL "")
set(MOVRA_TEST_RECEIVER_BUNDLE
  "${MOVRA_TEST_BUNDLE_DIR}/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app" CACHE INTERNAL "")
if(MOVRA_BUNDLE_START_URL)
  set(MOVRA_DESKTOP_START_URL "${MOVRA_BUNDLE_START_URL}")
else()
  set(MOVRA_DESKTOP_START_URL "${MOVRA_DESKTOP_DEFAULT_START_URL}")
endif()
# Self-update: the feed and archive folder on the environment's update host,
# and the release key's public half as base64 of its 32 bytes. There is no
# built-in key: with none the app runs without updates and says so in its log.
if(MOVRA_BUNDLE_ENVIRONMENT STREQUAL "prod")
  set(movra_update_host "updates.movra.app")
else()
  set(movra_update_host "updates.dev.movra.app")
endif()
set(MOVRA_UPDATE_FEED_URL "https://${movra_update_host}/desktop/appcast.xml" CACHE STRING
  "MovraUpdateFeedURL of the desktop app")
set(MOVRA_UPDATE_ARCHIVE_PREFIX "https://${movra_update_host}/desktop/archives/" CACHE STRING
  "MovraUpdateArchivePrefix of the desktop app")
set(MOVRA_UPDATE_PUBLIC_ED_KEY "" CACHE STRING
  "MovraUpdatePublicEDKey: base64 of the release key's 32 public bytes (empty: updates are off)")
set(MOVRA_DESKTOP_UPDATE_FEED_URL "${MOVRA_UPDATE_FEED_URL}")
set(MOVRA_DESKTOP_UPDATE_ARCHIVE_PREFIX "${MOVRA_UPDATE_ARCHIVE_PREFIX}")
set(MOVRA_DESKTOP_UPDATE_PUBLIC_KEY "${MOVRA_UPDATE_PUBLIC_ED_KEY}")
set(MOVRA_DESKTOP_UPDATE_CHECK_INTERVAL_ENTRY "")
configure_file("${CMAKE_SOURCE_DIR}/resources/bundle/Desktop-Info.plist.in"
  "${CMAKE_BINARY_DIR}/bundle-inputs/Desktop-Info.plist" @ONLY)
set(MOVRA_TEST_DESKTOP_INFO_PLIST "${CMAKE_BINARY_DIR}/bundle-inputs/Test-Desktop-Info.plist" CACHE INTERNAL "")
configure_file("${CMAKE_SOURCE_DIR}/resources/bundle/Receiver-Info.plist.in"
  "${CMAKE_BINARY_DIR}/bundle-inputs/Receiver-Info.plist" @ONLY)
set(MOVRA_DESKTOP_INFO_PLIST "${CMAKE_BINARY_DIR}/bundle-inputs/Desktop-Info.plist" CACHE INTERNAL "")
set(MOVRA_RECEIVER_INFO_PLIST "${CMAKE_BINARY_DIR}/bundle-inputs/Receiver-Info.plist" CACHE INTERNAL "")

set_property(GLOBAL PROPERTY MOVRA_BUNDLE_ENTRIES
  "info|Desktop Info|${MOVRA_DESKTOP_INFO_PLIST}"
  "info|Receiver Info|${MOVRA_RECEIVER_INFO_PLIST}")
set_property(GLOBAL PROPERTY MOVRA_BUNDLE_DEPENDS "${MOVRA_DESKTOP_INFO_PLIST}" "${MOVRA_RECEIVER_INFO_PLIST}")
set_property(GLOBAL PROPERTY MOVRA_BUNDLE_TARGETS "")

function(_movra_bundle_destination_check destination)
  if(NOT destination MATCHES "^(Receiver )?(MacOS|Resources)(/[^|]+)?$")
    message(FATAL_ERROR "bundle destination must be MacOS, Resources, Receiver MacOS or Receiver Resources: ${destination}")
  endif()
endfunction()

function(movra_sign_executable target)
  cmake_parse_arguments(ARG "" "IDENTIFIER;TEAM;INFO;KEY" "" ${ARGN})
  if(NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "movra_sign_executable(${target}): IDENTIFIER is required")
  endif()
  if(NOT ARG_KEY)
    set(ARG_KEY product)
  endif()
  set(command "$<TARGET_FILE:movra-codesign>" sign --identifier "${ARG_IDENTIFIER}")
  if(ARG_KEY STREQUAL "product")
    if(NOT ARG_TEAM)
      set(ARG_TEAM "${MOVRA_SIGNING_TEAM}")
    endif()
    if(NOT MOVRA_PRODUCT_SIGNING_KEY)
      message(FATAL_ERROR "movra_sign_executable(${target}): no private product key; set MOVRA_RELEASE_PRIVATE_KEY")
    endif()
    list(APPEND command --key "${MOVRA_PRODUCT_SIGNING_KEY}" --team "${ARG_TEAM}")
  elseif(ARG_KEY STREQUAL "test")
    if(NOT MOVRA_TEST_ANCHORS)
      message(FATAL_ERROR "movra_sign_executable(${target}): KEY test needs MOVRA_TEST_ANCHORS")
    endif()
    if(NOT ARG_TEAM)
      message(FATAL_ERROR "movra_sign_executable(${target}): KEY test needs a TEAM")
    endif()
    list(APPEND command --key "${MOVRA_TEST_ANCHOR_KEY}" --team "${ARG_TEAM}")
  elseif(ARG_KEY STREQUAL "adhoc")
    list(APPEND command --adhoc)
  else()
    message(FATAL_ERROR "movra_sign_executable(${target}): KEY must be product, test or adhoc")
  endif()
  if(ARG_INFO)
    list(APPEND command --info "${ARG_INFO}")
  endif()
  add_dependencies(${target} movra-codesign)
  set(file "$<TARGET_FILE:${target}>")
  # Sanitizer builds keep the symbol table so that their reports name functions.
  if(MOVRA_SANITIZE OR MOVRA_FUZZ)
    set(strip --strip-debug)
  else()
    set(strip --strip-unneeded)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${file}" "${file}.debug"
    COMMAND "${CMAKE_OBJCOPY}" ${strip} "--add-gnu-debuglink=${file}.debug" "${file}"
    COMMAND ${command} "${file}"
    VERBATIM)
endfunction()

function(movra_bundle_add_executable target)
  cmake_parse_arguments(ARG "" "DESTINATION;IDENTIFIER;TEAM;KEY;INFO" "" ${ARGN})
  _movra_bundle_destination_check("${ARG_DESTINATION}")
  if(ARG_IDENTIFIER)
    set(info "${ARG_INFO}")
    if(NOT info)
      get_target_property(output ${target} OUTPUT_NAME)
      if(NOT output)
        set(output ${target})
      endif()
      if(ARG_DESTINATION STREQUAL "MacOS" AND output STREQUAL "MovraDesktop")
        set(info "${MOVRA_DESKTOP_INFO_PLIST}")
      elseif(ARG_DESTINATION STREQUAL "Receiver MacOS" AND output STREQUAL "MovraDesktopReceiver")
        set(info "${MOVRA_RECEIVER_INFO_PLIST}")
      endif()
    endif()
    set(extra "")
    foreach(option TEAM KEY)
      if(ARG_${option})
        list(APPEND extra ${option} "${ARG_${option}}")
      endif()
    endforeach()
    if(info)
      list(APPEND extra INFO "${info}")
    endif()
    movra_sign_executable(${target} IDENTIFIER "${ARG_IDENTIFIER}" ${extra})
    set_property(GLOBAL PROPERTY MOVRA_BUNDLE_SIGNING_${target} IDENTIFIER "${ARG_IDENTIFIER}" ${extra})
  endif()
  set_property(GLOBAL APPEND PROPERTY MOVRA_BUNDLE_ENTRIES "file|${ARG_DESTINATION}|$<TARGET_FILE:${target}>")
  set_property(GLOBAL APPEND PROPERTY MOVRA_BUNDLE_TARGETS ${target})
  if(MOVRA_TEST_ANCHORS)
    # Once the target's own directory is done, where its libraries are known.
    # (A deferred call's arguments are read when it runs, so the name is written in.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _movra_test_anchor_variant [[${target}]])")
  endif()
endfunction()

function(movra_bundle_add_resources)
  cmake_parse_arguments(ARG "" "DESTINATION;SUBDIRECTORY;DIRECTORY" "FILES" ${ARGN})
  _movra_bundle_destination_check("${ARG_DESTINATION}")
  set(destination "${ARG_DESTINATION}")
  if(ARG_SUBDIRECTORY)
    set(destination "${destination}/${ARG_SUBDIRECTORY}")
  endif()
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY MOVRA_BUNDLE_ENTRIES "file|${destination}|${file}")
    set_property(GLOBAL APPEND PROPERTY MOVRA_BUNDLE_DEPENDS "${file}")
  endforeach()
  if(ARG_DIRECTORY)
    get_filename_component(dir "${ARG_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*")
    set_property(GLOBAL APPEND PROPERTY MOVRA_BUNDLE_ENTRIES "directory|${destination}|${dir}")
    set_property(GLOBAL APPEND PROPERTY MOVRA_BUNDLE_DEPENDS ${files})
  endif()
endfunction()

# _movra_test_anchor_variant(target): ${target}_test_anchor, a copy of a bundled program linked
# from the same objects and libraries, but with the test vendor anchor. The anchor list is
# chosen at link time only, so the copy reuses the program's objects rather than compiling
# its files (the desktop app's entry is among the longest files of the build) a second time.
function(_movra_test_anchor_variant target)
  set(variant ${target}_test_anchor)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    add_executable(${variant} "$<TARGET_OBJECTS:${target}>")
    set_target_properties(${variant} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/test-anchor/${target}")
  elseif(type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
    add_library(${variant} MODULE "$<TARGET_OBJECTS:${target}>")
    set_target_properties(${variant} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/test-anchor/${target}")
  else()
    message(FATAL_ERROR "bundle: ${target} is neither an executable nor a module")
  endif()
  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  set_target_properties(${variant} PROPERTIES OUTPUT_NAME "${output}" LINKER_LANGUAGE CXX)
  foreach(property LINK_OPTIONS PREFIX SUFFIX POSITION_INDEPENDENT_CODE)
    get_target_property(value ${target} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${variant} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  get_target_property(libraries ${target} LINK_LIBRARIES)
  list(FILTER libraries EXCLUDE REGEX "^::@")
  target_link_libraries(${variant} PRIVATE ${libraries})
  movra_trust_test_anchor(${variant})
  get_property(signing GLOBAL PROPERTY MOVRA_BUNDLE_SIGNING_${target})
  string(REPLACE "${MOVRA_DESKTOP_INFO_PLIST}" "${MOVRA_TEST_DESKTOP_INFO_PLIST}" signing "${signing}")
  if(signing)
    movra_sign_executable(${variant} ${signing})
  endif()
endfunction()

# _movra_bundle_assembly(target directory list_file entries depends comment)
function(_movra_bundle_assembly target directory list_file entries depends comment)
  list(JOIN entries "\n" content)
  file(GENERATE OUTPUT "${list_file}" CONTENT "${content}\n")
  set(stamp "${list_file}.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -DMOVRA_BUNDLE_LIST=${list_file} "-DMOVRA_BUNDLE_OUT=${directory}"
      "-DMOVRA_CODESIGN=$<TARGET_FILE:movra-codesign>" -DMOVRA_SIGNING_KEY=${MOVRA_PRODUCT_SIGNING_KEY}
      -DMOVRA_TEAM=${MOVRA_SIGNING_TEAM} -P "${CMAKE_SOURCE_DIR}/cmake/Bundle.cmake"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS "${list_file}" ${depends} movra-codesign "${CMAKE_SOURCE_DIR}/cmake/Bundle.cmake"
    COMMENT "${comment}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${stamp}")
endfunction()

# The test bundle reads the update host stand-in's good feed and trusts the
# key the build signs with (the development key unless a release key is set).
# Made once the signing key is known, at the end of the configuration.
function(_movra_test_desktop_info)
  set(MOVRA_DESKTOP_UPDATE_FEED_URL "https://updates.dev.movra.app/good/appcast.xml")
  set(MOVRA_DESKTOP_UPDATE_ARCHIVE_PREFIX "https://updates.dev.movra.app/good/archives/")
  # A published update is offered within seconds, not at the next hourly read.
  set(MOVRA_DESKTOP_UPDATE_CHECK_INTERVAL_ENTRY "\t<key>MovraUpdateCheckInterval</key>\n\t<integer>10</integer>\n")
  execute_process(
    COMMAND sh -c "\"$0\" pkey -in \"$1\" -pubout -outform DER | tail -c 32 | base64 -w0"
      "${MOVRA_OPENSSL_PROGRAM}" "${MOVRA_PRODUCT_SIGNING_KEY}"
    OUTPUT_VARIABLE MOVRA_DESKTOP_UPDATE_PUBLIC_KEY RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT MOVRA_DESKTOP_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "bundle: could not encode the signing key for the test bundle")
  endif()
  configure_file("${CMAKE_SOURCE_DIR}/resources/bundle/Desktop-Info.plist.in" "${MOVRA_TEST_DESKTOP_INFO_PLIST}" @ONLY)
endfunction()

function(_movra_bundle_finalize)
  get_property(entries GLOBAL PROPERTY MOVRA_BUNDLE_ENTRIES)
  get_property(depends GLOBAL PROPERTY MOVRA_BUNDLE_DEPENDS)
  get_property(targets GLOBAL PROPERTY MOVRA_BUNDLE_TARGETS)
  _movra_bundle_assembly(bundle "${MOVRA_BUNDLE_DIR}" "${CMAKE_BINARY_DIR}/bundle-inputs/contents.txt"
    "${entries}" "${depends};${targets}" "Assembling and signing Movra Desktop.app")
  if(NOT MOVRA_TEST_ANCHORS)
    return()
  endif()
  _movra_test_desktop_info()
  set(variants "")
  foreach(target IN LISTS targets)
    set(variant ${target}_test_anchor)
    list(APPEND variants ${variant})
    string(REPLACE "$<TARGET_FILE:${target}>" "$<TARGET_FILE:${variant}>" entries "${entries}")
  endforeach()
  string(REPLACE "${MOVRA_DESKTOP_INFO_PLIST}" "${MOVRA_TEST_DESKTOP_INFO_PLIST}" entries "${entries}")
  list(APPEND depends "${MOVRA_TEST_DESKTOP_INFO_PLIST}")
  _movra_bundle_assembly(test-bundle "${MOVRA_TEST_BUNDLE_DIR}" "${CMAKE_BINARY_DIR}/bundle-inputs/test-contents.txt"
    "${entries}" "${depends};${variants}" "Assembling the test bundle (trusts the test vendor anchor)")
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _movra_bundle_finalize)
