# Builds the two layering probes: the downward include must compile, the upward one must fail
# because its header is not found (and not for any other reason).
function(build_probe target out_result out_log)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                    RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
    set(${out_result} ${result} PARENT_SCOPE)
    set(${out_log} "${log}" PARENT_SCOPE)
endfunction()

build_probe(lumora_layering_down result log)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "An include of a lower layer failed to build:\n${log}")
endif()

build_probe(lumora_layering_up result log)
if(result EQUAL 0)
    message(FATAL_ERROR "An include of a higher layer compiled; the layers are not separated")
endif()
if(NOT log MATCHES "core/viewer/ColorModel.h: No such file or directory")
    message(FATAL_ERROR "The upward include failed for another reason:\n${log}")
endif()
message(STATUS "Upward include refused, downward include built")
