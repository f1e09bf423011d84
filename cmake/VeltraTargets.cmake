# Helpers that every directory uses to declare its tests, benchmarks and fuzz targets.

# The Python that runs the project's scripts as tests, with the project's
# modules on its path: the simulated device (tools/: simdevice, run_device),
# the system tests' runner and helpers (tests/system) and the disk-access
# test peer. A script imports them at its top and changes no sys.path; by
# hand: PYTHONPATH=tools:tests/system python3 <script>.
set(VELTRA_PYTHONPATH
    "${CMAKE_SOURCE_DIR}/tools:${CMAKE_SOURCE_DIR}/tests/system:${CMAKE_SOURCE_DIR}/lib/disk_access/testing")
set(VELTRA_PYTHON /usr/bin/env "PYTHONPATH=${VELTRA_PYTHONPATH}" /usr/bin/python3)

# Every test carries one of these CTest labels, its kind, so that
# `ctest -L <kind>` runs one kind alone:
#   unit    one library, class or element in its own process, done in
#           seconds: tables, parsers, state machines, small pipelines;
#   system  whole programs, real peers, the sandbox, or tens of seconds of
#           work on a loaded machine (real codecs at length, long runs);
#   bench   the benchmarks' own checks (a failing side prints no row);
#   guest   the kernel modules in the emulated guest;
#   fuzz    the fuzz targets.
# The guest checks and the fuzz targets run today outside CTest
# (kernel/run-guest-tests.sh, scripts/run-fuzzers.sh in a clang build); a
# test of theirs registered here takes their label.
set(VELTRA_TEST_KINDS unit system bench guest fuzz)

# A GoogleTest binary of <sources>, linked with <libs> and GoogleTest's main.
function(veltra_gtest_executable name sources libs)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
endfunction()

# veltra_test(<name> SOURCES <files...> LIBS <targets...> [LABEL <kind>])
# A GoogleTest binary registered with CTest under <name>, a unit test unless
# LABEL says otherwise.
function(veltra_test name)
  if(NOT VELTRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  veltra_gtest_executable(${name} "${ARG_SOURCES}" "${ARG_LIBS}")
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  veltra_command_test(${name} LABEL ${ARG_LABEL} COMMAND ${name})
endfunction()

# veltra_command_test(<name> LABEL <kind> COMMAND <command> [<args>...])
# A test that runs a command rather than a GoogleTest binary: a Python
# script (through ${VELTRA_PYTHON}), a shell line, a program of the build.
function(veltra_command_test name)
  cmake_parse_arguments(ARG "" "LABEL" "COMMAND" ${ARGN})
  if(NOT ARG_COMMAND OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "veltra_command_test(${name}): give LABEL <kind> COMMAND <command> [<args>...]")
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  veltra_test_properties(${name} "${ARG_LABEL}")
endfunction()

# veltra_script_cases(<prefix> SCRIPT <script.py> CASES <case>... [PROPERTIES <property> <value>...])
# The cases of a system-test script (tests/system/cases.py's runner), each
# its own system test <prefix>_<case>, run as
# `<script.py> <case> --build <build dir> --source <source dir>`; PROPERTIES
# go to every case.
function(veltra_script_cases prefix)
  cmake_parse_arguments(ARG "" "SCRIPT" "CASES;PROPERTIES" ${ARGN})
  if(NOT ARG_SCRIPT OR NOT ARG_CASES OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "veltra_script_cases(${prefix}): give SCRIPT <script.py> CASES <case>...")
  endif()
  foreach(case IN LISTS ARG_CASES)
    veltra_command_test(${prefix}_${case} LABEL system
      COMMAND ${VELTRA_PYTHON} ${ARG_SCRIPT} ${case} --build ${CMAKE_BINARY_DIR} --source ${CMAKE_SOURCE_DIR})
    if(ARG_PROPERTIES)
      set_tests_properties(${prefix}_${case} PROPERTIES ${ARG_PROPERTIES})
    endif()
  endforeach()
endfunction()

# A test's CTest TIMEOUT only bounds a hang, never its speed: every test gets
# VELTRA_HANG_TIMEOUT, at least five times what a test takes on a loaded
# machine of two cores (tests/README.md).
set(VELTRA_HANG_TIMEOUT 900)

# The longest tests, with their duration in seconds on a loaded machine of two
# cores, start first in a parallel run (CTest's COST): a fresh build
# directory has no timings of its own, and a long test started last runs on
# alone at the end. A test over a minute joins the list; one over a fifth of
# VELTRA_HANG_TIMEOUT gets five times its duration as its TIMEOUT.
set(VELTRA_LONG_TESTS
  zarp_cloud_system_test=420 upload_system_test=315 zentrel_pipelines_test=270 zarp_flat_cloud_system_test=150
  zarp_endpoint_link_test=150 zarp_client_link_test=130 network_component_test=120 dual_file_fault_test=100
  logging_system_test=80 nubrix_upload_faults_resumes=120 kormax_system_flap-short-runs=100 zarp_system_send=95
  zarp_system_receive=90 streaming_system_switch-off=90)

# A test that runs alone (RUN_SERIAL) starts before every other, one after
# another while nothing else runs: started later, it would first wait for
# every running test to end, the other cores idle meanwhile.
set(VELTRA_RUN_ALONE_COST 1000)

function(veltra_test_cost name)
  foreach(entry IN LISTS VELTRA_LONG_TESTS)
    if(entry MATCHES "^${name}=([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
      math(EXPR bound "${CMAKE_MATCH_1} * 5")
      if(bound GREATER VELTRA_HANG_TIMEOUT)
        set_tests_properties(${name} PROPERTIES TIMEOUT ${bound})
      endif()
    endif()
  endforeach()
endfunction()

# The environment, timeout and label every test gets, through the
# registration helpers above (veltra_check_test_labels stops the configure
# at a test that bypassed them).
function(veltra_test_properties name kind)
  if(NOT kind IN_LIST VELTRA_TEST_KINDS)
    message(FATAL_ERROR "test ${name}: label \"${kind}\" is none of ${VELTRA_TEST_KINDS}")
  endif()
  set(environment "VELTRA_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "VELTRA_BINARY_DIR=${CMAKE_BINARY_DIR}"
                  ${VELTRA_SANITIZER_TEST_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${VELTRA_HANG_TIMEOUT} LABELS ${kind})
  veltra_test_cost(${name})
  set_property(GLOBAL APPEND PROPERTY VELTRA_LABELLED_TESTS ${name})
endfunction()

# veltra_sandbox_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest binary that runs as a whole inside tests/sandbox/sandbox (the
# device's fixed paths, /dev/dma_heap among them), with a scratch directory
# of its own in the build tree: a system test.
function(veltra_sandbox_test name)
  if(NOT VELTRA_TESTS OR NOT "tests" IN_LIST VELTRA_DIRS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  veltra_gtest_executable(${name} "${ARG_SOURCES}" "${ARG_LIBS}")
  add_dependencies(${name} syslog_sink)
  veltra_command_test(${name} LABEL system
    COMMAND ${CMAKE_BINARY_DIR}/tests/sandbox/sandbox ${CMAKE_CURRENT_BINARY_DIR}/${name}.scratch -- $<TARGET_FILE:${name}>)
endfunction()

# veltra_bench(<name> SOURCES <files...> LIBS <targets...>)
function(veltra_bench name)
  if(NOT VELTRA_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# veltra_fuzz(<name> SOURCES <files...> LIBS <targets...>)
function(veltra_fuzz name)
  if(NOT VELTRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL FALSE)
  set_property(GLOBAL APPEND PROPERTY VELTRA_FUZZ_TARGETS ${name})
endfunction()

# veltra_protoc(<file.proto> <out_var>)
# Compiles <file.proto> of the current directory under lib/ with protoc at
# build time into <binary dir>/gen/<directory>/<file>.pb.{cc,h}, so the code
# includes "<directory>/<file>.pb.h", and sets <out_var> to that gen
# directory: the include directory to add, and the .pb.cc beneath it to
# compile. The caller finds Protobuf first.
function(veltra_protoc proto out_var)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(name ${proto} NAME_WE)
  add_custom_command(
    OUTPUT ${out}/${dir}/${name}.pb.cc ${out}/${dir}/${name}.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND protobuf::protoc --cpp_out=${out} -I ${CMAKE_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
    COMMENT "protoc ${dir}/${proto}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# The environment of every test in a sanitizer build (empty in others): the
# suppression files of the reports that come from uninstrumented system
# libraries (cmake/lsan.supp, cmake/tsan.supp); under ASan no check of the
# runtime's place in the library list, since the storage fault hook is
# preloaded ahead of it on purpose (it is built without the sanitizer, so
# the programs it is preloaded into need not carry one); under TSan a report
# ends the program at once, failing its test, and GLib's slice allocator
# hands its blocks to malloc, whose reuse of a block TSan sees (its own
# per-thread caches pass blocks between threads unseen).
set(VELTRA_SANITIZER_TEST_ENV "")
if(VELTRA_SANITIZE)
  list(APPEND VELTRA_SANITIZER_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp"
       "ASAN_OPTIONS=verify_asan_link_order=0")
endif()
if(VELTRA_TSAN)
  list(APPEND VELTRA_SANITIZER_TEST_ENV
       "TSAN_OPTIONS=halt_on_error=1 suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp" "G_SLICE=always-malloc")
endif()

# veltra_check_test_labels()
# Stops the configure at a test registered without the helpers above, so
# that every test carries its label, environment and timeout: the root
# calls it once, after every directory.
function(veltra_check_test_labels)
  get_property(labelled GLOBAL PROPERTY VELTRA_LABELLED_TESTS)
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirectories})
    get_property(tests DIRECTORY ${directory} PROPERTY TESTS)
    foreach(test IN LISTS tests)
      if(NOT test IN_LIST labelled)
        message(FATAL_ERROR "test ${test} (${directory}) has no label: register it with veltra_test, "
                            "veltra_sandbox_test, veltra_command_test or veltra_script_cases")
      endif()
    endforeach()
  endwhile()
endfunction()

# veltra_without_sanitizers(<target>)
# Builds <target> without the sanitizer flags: for a library that programs
# without a sanitizer runtime load too (a GStreamer plugin, which
# gst-launch-1.0 and GStreamer's plugin scanner load; an LD_PRELOAD hook,
# which reaches the shell and the init scripts). Built with ASan it would
# find no runtime there; built with TSan it asks for more static TLS than
# such a program has left ("cannot allocate memory in static TLS block").
function(veltra_without_sanitizers target)
  get_target_property(options ${target} COMPILE_OPTIONS)
  list(REMOVE_ITEM options -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=thread)
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${options}" LINK_OPTIONS "")
endfunction()
