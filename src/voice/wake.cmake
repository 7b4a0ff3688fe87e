# The voice files (download, check, unpacking) and the wake phrase on the offline speech runtime.
# The runtime and model archives are settings of the build: their published addresses and the
# SHA-256 digests of exactly those files. Downloaded code is only ever loaded when it matches.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_kelo_vosk_arch aarch64)
  set(_kelo_vosk_sha256 45e95d37755deb07568e79497d7feba8c03aee5a9e071df29961aa023fd94541)
else()
  set(_kelo_vosk_arch x86_64)
  set(_kelo_vosk_sha256 bbdc8ed85c43979f6443142889770ea95cbfbc56cffb5c5dcd73afa875c5fbb2)
endif()
set(KELO_VOICE_RUNTIME_URL
  "https://github.com/alphacep/vosk-api/releases/download/v0.3.45/vosk-linux-${_kelo_vosk_arch}-0.3.45.zip"
  CACHE STRING "Address of the speech engine archive (the Linux build of the speech runtime)")
set(KELO_VOICE_RUNTIME_SHA256 "${_kelo_vosk_sha256}"
  CACHE STRING "SHA-256 of the speech engine archive, 64 lower-case hexadecimal characters")
set(KELO_VOICE_MODEL_URL
  "https://alphacephei.com/vosk/models/vosk-model-small-en-us-0.15.zip"
  CACHE STRING "Address of the speech model archive (small US-English model 0.15)")
set(KELO_VOICE_MODEL_SHA256 30f26242c4eb449f948e42cb302dd7a686cb29a3423a8367f99ff41780942498
  CACHE STRING "SHA-256 of the speech model archive, 64 lower-case hexadecimal characters")
foreach(_digest KELO_VOICE_RUNTIME_SHA256 KELO_VOICE_MODEL_SHA256)
  string(LENGTH "${${_digest}}" _length)
  if(NOT _length EQUAL 64 OR NOT "${${_digest}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${_digest} must be 64 lower-case hexadecimal characters")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/voice_files_config.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/voice/voice_files_config.h @ONLY)

find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)

add_library(kelo_wake STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/assets.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/download.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kws.cpp)
target_include_directories(kelo_wake PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(kelo_wake PUBLIC kelo_util kelo_voice
  PRIVATE OpenSSL::Crypto PkgConfig::LIBZIP PkgConfig::LIBCURL PkgConfig::GLIB nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})

# What the shell calls: the `prepare_voice` command and the detector's loader, over the shared
# application state.
add_library(kelo_wake_service STATIC ${CMAKE_CURRENT_SOURCE_DIR}/wake_service.cpp)
target_link_libraries(kelo_wake_service PUBLIC kelo_wake kelo_state)
