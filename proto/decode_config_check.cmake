# Writes the sample configuration file with the code and decodes it with protoc and the
# schema files: the decoded text must be the text form of what the code wrote.
# Inputs: WRITER, PROTOC, PROTO_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(conf ${WORK_DIR}/lumra.conf)
set(expected ${WORK_DIR}/expected.txt)

execute_process(COMMAND ${WRITER} ${conf} ${expected} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing the sample configuration failed: ${rc}")
endif()

execute_process(
  COMMAND ${PROTOC} -I ${PROTO_DIR} --decode=luapi.LumraConfig lumraapi_private.proto
  INPUT_FILE ${conf}
  OUTPUT_VARIABLE decoded
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "protoc --decode failed (${rc}): ${errors}")
endif()
if(NOT errors STREQUAL "")
  message(FATAL_ERROR "protoc --decode complained: ${errors}")
endif()

file(READ ${expected} wanted)
if(NOT decoded STREQUAL wanted)
  file(WRITE ${WORK_DIR}/decoded.txt "${decoded}")
  message(FATAL_ERROR "protoc decodes the file differently; compare ${expected} with ${WORK_DIR}/decoded.txt")
endif()
foreach(needle "config_ver: 4" "uuid_low: 506097522914230528" "pd_map_v3 {" "exported_map {" "led_conf {")
  string(FIND "${decoded}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "decoded configuration lacks \"${needle}\"")
  endif()
endforeach()
