# Unity builds (VEXA_UNITY): each target's sources are compiled in batches of VEXA_UNITY_BATCH_SIZE
# files, so the headers they share (Qt, GoogleTest, CLI11, the standard library) are parsed and
# their inline code compiled once per batch instead of once per file. make test turns it on for the
# builds that compile the code once more (ASan, TSan, release with clang, the package); the main
# build stays one file at a time, so that a file that misses an include of its own still fails
# there, and a rebuild after an edit compiles that one file, not its batch.
option(VEXA_UNITY "Compile each target's sources in batches (faster whole builds, slower rebuilds)" OFF)
set(VEXA_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build (0: a whole target in one)")

if(VEXA_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VEXA_UNITY_BATCH_SIZE})
  # g++ warns when a file other than the one compiled gives a class a base or a member from an
  # anonymous namespace (-Wsubobject-linkage), a warning meant for headers; in a batch every
  # source is such a file, so every test fixture of an anonymous namespace would be reported. The
  # main build, one file at a time, still reports the case the warning is for.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# Sources that cannot share a batch, each compiled alone: the replacement of the global operator
# new and delete of the allocation probe (inlined into the tests beside it, g++ takes its free for
# a mismatched one), and a file-local name (anonymous namespace) that another file of the same
# target defines too. One file of every such pair is listed, found
# with VEXA_UNITY_BATCH_SIZE=0 (all of a target's files in one batch), so the list holds for any
# batch size and any order of the sources. A new clash shows in build/asan as a redefinition or an
# ambiguous name: add one of the two files here (target, then the file below the project).
set(VEXA_UNITY_ALONE
  vexa_settings src/settings/ProfileText.cpp
  vexa_net src/net/NodeLinkHub.cpp
  vexa_net src/net/NodeLinkThread.cpp
  vexa_host src/host/admin/AdminServer.cpp
  wire_tests tests/wire/AllocationProbe.cpp
  net_tests tests/net/AccessListTest.cpp
  net_tests tests/net/IoLinkHoldTest.cpp
  net_tests tests/net/IoLinkReceiveTest.cpp
  net_tests tests/net/ListenSocketPolicyTest.cpp
  net_tests tests/net/ReadRateTest.cpp
  net_tests tests/net/SourcePrefixTest.cpp
  host_tests tests/host/BuildBudgetTest.cpp
  host_tests tests/host/ControllerTest.cpp
  host_tests tests/host/ServerListTest.cpp
  daemon_tests tests/host/DaemonQueueTest.cpp
  daemon_tests tests/host/DaemonSlowFrameTest.cpp
  daemon_tests tests/host/DaemonTimersTest.cpp
)

# The benchmarks are in no build of make test that compiles in batches, and their files share many
# local names: each of their targets compiles file by file.
function(vexa_unity_off_below dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  if(targets)
    set_target_properties(${targets} PROPERTIES UNITY_BUILD OFF)
  endif()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vexa_unity_off_below(${subdir})
  endforeach()
endfunction()

# Called at the end of the top CMakeLists.txt, once every target exists.
function(vexa_unity_exceptions)
  if(NOT VEXA_UNITY)
    return()
  endif()
  if(VEXA_BENCH)
    vexa_unity_off_below(${PROJECT_SOURCE_DIR}/bench)
  endif()
  set(pairs ${VEXA_UNITY_ALONE})
  while(pairs)
    list(POP_FRONT pairs target file)
    if(TARGET ${target})
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endwhile()
endfunction()
