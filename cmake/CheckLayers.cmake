cmake_minimum_required(VERSION 3.20)
# The layers point down only: base <- tools, base <- transport <- relay.
# Run as a test: cmake -DTOP=<source dir> -P CheckLayers.cmake
# Each #include "x.h" of a layer's sources is looked up among the headers of
# the layers it must not reach; a match fails the test and names the line.

# Layer: its directory and the directories whose headers it must not include.
set(TARN_LAYERS base tools transport relay)
set(TARN_FORBIDDEN_base tools transport relay)
set(TARN_FORBIDDEN_tools transport relay)
set(TARN_FORBIDDEN_transport tools relay)
set(TARN_FORBIDDEN_relay tools)

foreach(layer ${TARN_LAYERS})
  file(GLOB_RECURSE headers RELATIVE ${TOP} ${TOP}/${layer}/*.h)
  set(TARN_HEADERS_${layer})
  foreach(h ${headers})
    get_filename_component(name ${h} NAME)
    list(APPEND TARN_HEADERS_${layer} ${name})
    set(TARN_HEADER_PATH_${name} ${h})
  endforeach()
endforeach()

set(violations 0)
foreach(layer ${TARN_LAYERS})
  file(GLOB_RECURSE sources ${TOP}/${layer}/*.h ${TOP}/${layer}/*.cpp)
  foreach(src ${sources})
    file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      get_filename_component(name ${inc} NAME)
      foreach(bad ${TARN_FORBIDDEN_${layer}})
        if(name IN_LIST TARN_HEADERS_${bad})
          file(RELATIVE_PATH rel ${TOP} ${src})
          message(SEND_ERROR "${rel}: includes ${TARN_HEADER_PATH_${name}} (${layer} must not include ${bad})")
          math(EXPR violations "${violations} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(violations EQUAL 0)
  message(STATUS "every include points down the layers")
endif()
