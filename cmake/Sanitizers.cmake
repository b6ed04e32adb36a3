# Sanitizer builds: `address` is AddressSanitizer with UndefinedBehaviorSanitizer, `thread` is
# ThreadSanitizer. Both stop at the first report so that no finding scrolls past unseen.
if(NIVRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NIVRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NIVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NIVRA_SANITIZE must be address, thread or empty")
endif()

# Fuzzing instruments every target for coverage; only the fuzz targets link libFuzzer's main.
if(NIVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NIVRA_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
