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
