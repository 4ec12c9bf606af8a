# The layering check itself: on a tree with one fault of each kind it must fail, name every faulty
# include and no good one.
#   cmake -DCHECKER=<CheckLayers.cmake> -DFIXTURE=<tree> -P CheckLayersSelfTest.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${FIXTURE} -P "${CHECKER}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with faults:\n${text}")
endif()
set(expected
  "src/relay/IncludesNet.cpp: includes \"net/TCPSocket.h\""
  "src/net/IncludesCluster.cpp: includes \"cluster/NatsDirectory.h\""
  "src/wire/IncludesQt.cpp: includes <QObject>"
  "bench/load/IncludesRelay.cpp: includes \"relay/RelayCore.h\""
  "tests/settings/IncludesHost.cpp: includes \"host/StartUp.h\""
  "tools/testpeer/IncludesShell.cpp: includes \"shell/TrayIcon.h\""
  "src/host/UsesCli.cpp: includes \"cli/PeerOptions.h\" of peer-cli"
  "src/cli/IncludesWire.cpp: includes \"wire/Packet.h\"")
foreach(line IN LISTS expected)
  string(FIND "${text}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check missed: ${line}\n${text}")
  endif()
endforeach()
foreach(good "PeerTable.h" "IncludesBelow.cpp" "testpeer/TestPeer.h" "settings/ProfileFile.h" "wire/Codec.h"
             "cli/CommandLine.h" "support/FirstLine.h")
  string(FIND "${text}" "${good}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the check refused a good include (${good}):\n${text}")
  endif()
endforeach()
message(STATUS "layering self-test: every fault found, nothing else")
