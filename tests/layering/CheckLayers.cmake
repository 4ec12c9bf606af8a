# Fails when a file includes a header of a layer above its own.
#   cmake -DROOT=<source tree> -P CheckLayers.cmake
#
# The layers, lowest first; each may include its own and the ones before it:
#   support (what programs and tests share), wire, relay, settings, net, cluster (the shared name
#   space on NATS), shell (with resources), host.
# The tools (the test peer, its command line and their tests) and the benchmarks use the wire, the
# support library and the test peer only. The tests of a layer use that layer and the ones before
# it, the support library and the test peer. The wire and the relay core use no Qt.
# The programs' command-line conventions (src/cli, where the tree has them) belong to no layer: the
# programs (host, tools, bench) and their tests use them, and they use only the support library.
# An include counts when its first folder names a layer or a tool: "wire/Packet.h", <net/...>.
# "cli/..." names the conventions when src/cli holds the file, else the test peer's command line
# (tools/cli), which is a tool.

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "layering: give the tree to check as -DROOT=...")
endif()

set(rank_support 0)
set(rank_wire 1)
set(rank_relay 2)
set(rank_settings 3)
set(rank_net 4)
set(rank_cluster 5)
set(rank_shell 6)
set(rank_resources 6)
set(rank_host 7)
set(layers support wire relay settings net cluster shell resources host)
set(tool_parts testpeer peer-cli)
set(other_parts cli)

# Which layers and tool parts a file may include, from where it lives ("" when it is not checked).
function(allowed_for relative out_allowed out_no_qt)
  set(allowed "")
  set(no_qt FALSE)
  if(relative MATCHES "^(src|tests)/([^/]+)/")
    set(layer "${CMAKE_MATCH_2}")
    if(relative MATCHES "^src/cli/")
      set(${out_allowed} support cli PARENT_SCOPE)
      set(${out_no_qt} FALSE PARENT_SCOPE)
      return()
    endif()
    if(NOT DEFINED rank_${layer})
      set(${out_allowed} "" PARENT_SCOPE)
      set(${out_no_qt} FALSE PARENT_SCOPE)
      return()
    endif()
    foreach(other IN LISTS layers)
      if(rank_${other} LESS_EQUAL rank_${layer})
        list(APPEND allowed ${other})
      endif()
    endforeach()
    if(relative MATCHES "^tests/")
      list(APPEND allowed testpeer)
    endif()
    if(layer STREQUAL "host")
      list(APPEND allowed cli)
    endif()
    if(relative MATCHES "^src/(wire|relay)/")
      set(no_qt TRUE)
    endif()
  elseif(relative MATCHES "^tools/")
    set(allowed support wire testpeer peer-cli cli)
  elseif(relative MATCHES "^bench/")
    set(allowed support wire testpeer cli)
  endif()
  set(${out_allowed} "${allowed}" PARENT_SCOPE)
  set(${out_no_qt} ${no_qt} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${ROOT}"
  "${ROOT}/src/*.h" "${ROOT}/src/*.cpp"
  "${ROOT}/tests/*.h" "${ROOT}/tests/*.cpp"
  "${ROOT}/tools/*.h" "${ROOT}/tools/*.cpp"
  "${ROOT}/bench/*.h" "${ROOT}/bench/*.cpp")
# This test's own examples of faults are not part of the tree.
list(FILTER files EXCLUDE REGEX "^tests/layering/")
list(SORT files)

set(faults "")
set(checked 0)
foreach(relative IN LISTS files)
  allowed_for("${relative}" allowed no_qt)
  if(allowed STREQUAL "")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS "${ROOT}/${relative}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    if(no_qt AND header MATCHES "^Q")
      list(APPEND faults "${relative}: includes <${header}>, but this layer uses no Qt")
      continue()
    endif()
    if(NOT header MATCHES "^([^/]+)/")
      continue()
    endif()
    set(part "${CMAKE_MATCH_1}")
    if(part STREQUAL "cli" AND NOT EXISTS "${ROOT}/src/${header}")
      set(part peer-cli)
    endif()
    if(NOT part IN_LIST layers AND NOT part IN_LIST tool_parts AND NOT part IN_LIST other_parts)
      continue()
    endif()
    if(NOT part IN_LIST allowed)
      string(REPLACE ";" ", " may_use "${allowed}")
      list(APPEND faults "${relative}: includes \"${header}\" of ${part}, which is not below it (it may use: ${may_use})")
    endif()
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults count)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "layering: ${count} include(s) against the layers:\n  ${text}")
endif()
message(STATUS "layering: ${checked} files checked, each includes only its own layer and those below")
