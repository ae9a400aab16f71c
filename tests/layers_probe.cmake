# Copies the core's folders and the tool's, makes the codec include the
# instance record (a layer above it) and the tool a header of the core
# (which it reaches through libwdf only), and expects the layer check to
# fail naming both lines.
file(REMOVE_RECURSE ${WORK})
foreach(dir support codec container ioproc platform lib tools)
  file(COPY ${TREE}/${dir} DESTINATION ${WORK})
endforeach()
file(APPEND ${WORK}/codec/block_check.cpp "#include \"instance.h\"\n")
file(APPEND ${WORK}/tools/decode_stream.cpp "#include \"block_walk.h\"\n")
execute_process(COMMAND ${PYTHON} ${TREE}/scripts/check_layers.py ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "the layer check passed an include of instance.h from codec/:\n${output}")
endif()
if(NOT output MATCHES "codec/block_check.cpp:[0-9]+: codec may not include \"instance.h\"")
  message(FATAL_ERROR "the layer check failed without naming the forbidden include:\n${output}")
endif()
if(NOT output MATCHES "tools/decode_stream.cpp:[0-9]+: tools may not include \"block_walk.h\"")
  message(FATAL_ERROR "the layer check let the tool include the core's block walk:\n${output}")
endif()
message(STATUS "refused as expected: ${output}")
