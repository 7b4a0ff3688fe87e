# cmake -DRUNTIME=<fake libvosk.so> -DOUT=<folder> -DPORT=<port> -DTEMPLATE=<voice_files_config.h.in>
#       -P voice-files.cmake
#
# The wake suite's voice files, made from the tests' fake speech runtime as a person would by
# hand (README, the voice files): the runtime archive holds the library in one top folder, the
# model archive a top folder with the words the fake runtime knows and the speech it "hears" in
# any stretch of sound. The voice-files settings made with them hold their digests and name a
# server on 127.0.0.1:PORT, which the suite runs: archives and settings are always made together.
foreach(_var RUNTIME OUT PORT TEMPLATE)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "voice-files.cmake needs -D${_var}=...")
  endif()
endforeach()

set(_stage ${OUT}/stage)
file(REMOVE_RECURSE ${_stage})
file(MAKE_DIRECTORY ${_stage}/kelo-runtime ${_stage}/kelo-model)
file(COPY_FILE ${RUNTIME} ${_stage}/kelo-runtime/libvosk.so)
file(WRITE ${_stage}/kelo-model/words.txt "hey\nkelo\n")
file(WRITE ${_stage}/kelo-model/speech.txt "hey kelo what time is it\n")

function(_zip name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/${name}.zip --format=zip ${ARGN}
    WORKING_DIRECTORY ${_stage}
    RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "could not pack ${name}.zip")
  endif()
endfunction()
_zip(runtime kelo-runtime/libvosk.so)
_zip(model kelo-model/speech.txt kelo-model/words.txt)

file(SHA256 ${OUT}/runtime.zip KELO_VOICE_RUNTIME_SHA256)
file(SHA256 ${OUT}/model.zip KELO_VOICE_MODEL_SHA256)
set(KELO_VOICE_RUNTIME_URL "http://127.0.0.1:${PORT}/runtime.zip")
set(KELO_VOICE_MODEL_URL "http://127.0.0.1:${PORT}/model.zip")
set(KELO_VOICE_RUNTIME_MAX_BYTES 33554432)
set(KELO_VOICE_MODEL_MAX_BYTES 67108864)
configure_file(${TEMPLATE} ${OUT}/generated/voice/voice_files_config.h @ONLY)
file(REMOVE_RECURSE ${_stage})
