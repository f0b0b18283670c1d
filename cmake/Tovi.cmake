# Small helpers shared by every folder.

# tovi_library(<name> [SOURCES <files>...] [LINKS <targets>...])
# A static library of one subsystem. Without SOURCES it takes every .cpp/.h of
# the calling folder.
function(tovi_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LINKS" ${ARGN})
  if(NOT L_SOURCES)
    file(GLOB L_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  if(NOT L_SOURCES)
    return() # a subsystem folder that has no code yet
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  # The moc step's inputs are the headers it saw last time, so a header that a
  # re-glob brings in (after a merge, say) would never be moc'ed in an existing
  # build folder: when the list changes, drop the step's stamp so it reruns.
  list(FILTER L_SOURCES INCLUDE REGEX "\\.h$")
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_headers.txt)
  set(before "")
  if(EXISTS ${list_file})
    file(READ ${list_file} before)
  endif()
  if(NOT "${L_SOURCES}" STREQUAL "${before}")
    file(WRITE ${list_file} "${L_SOURCES}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/timestamp)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LINKS})
endfunction()

set(TOVI_NETNS_RUN ${CMAKE_SOURCE_DIR}/tests/testbed/netns-run.sh)
set(TOVI_TEST_ENV
    "TZ=Europe/Helsinki"
    "LC_ALL=C.UTF-8"
    "TOVI_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "TOVI_BUILD_DIR=${CMAKE_BINARY_DIR}"
    "TOVI_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/asan.supp"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# tovi_test(<name> [SOURCES <files>...] [LINKS <targets>...] [LIVE] [TIMEOUT <s>])
# One QtTest executable, one CTest. LIVE tests run inside a private network and
# mount namespace (tests/testbed/netns-run.sh) and carry the label "live";
# the others carry "unit". A LIVE test run outside the namespace ends at once
# with a message and exit code 77 (tests/common/livetest.cpp).
function(tovi_test name)
  cmake_parse_arguments(T "LIVE" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    set(T_SOURCES ${name}.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LINKS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  if(T_LIVE)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common/livetest.cpp)
    target_compile_definitions(${name} PRIVATE TOVI_NETNS_RUN="${TOVI_NETNS_RUN}")
    add_test(NAME ${name} COMMAND ${TOVI_NETNS_RUN} $<TARGET_FILE:${name}>)
    list(APPEND T_LABELS live)
  else()
    add_test(NAME ${name} COMMAND ${name})
    list(APPEND T_LABELS unit)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "${TOVI_TEST_ENV}")
endfunction()

# tovi_pytest(<name> <script> [TIMEOUT <s>])
# An end-to-end test in Python (Debian's /usr/bin/python3, which has slixmpp),
# always inside a private namespace; label "e2e".
function(tovi_pytest name script)
  cmake_parse_arguments(T "" "TIMEOUT" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  add_test(NAME ${name} COMMAND ${TOVI_NETNS_RUN} /usr/bin/python3
           ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  set_tests_properties(${name} PROPERTIES LABELS "e2e;live" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "${TOVI_TEST_ENV};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/testbed"
                       SKIP_RETURN_CODE 77)
endfunction()
