# Copies the core's folders, makes the codec include the instance record
# (a layer above it), and expects the layer check to fail naming that line.
file(REMOVE_RECURSE ${WORK})
foreach(dir support codec container ioproc platform)
  file(COPY ${TREE}/${dir} DESTINATION ${WORK})
endforeach()
file(APPEND ${WORK}/codec/block_check.cpp "#include \"instance.h\"\n")
execute_process(COMMAND ${PYTHON} ${TREE}/scripts/check_layers.py ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "the layer check passed an include of instance.h from codec/:\n${output}")
endif()
if(NOT output MATCHES "codec/block_check.cpp:[0-9]+: codec may not include \"instance.h\"")
  message(FATAL_ERROR "the layer check failed without naming the forbidden include:\n${output}")
endif()
message(STATUS "refused as expected: ${output}")
