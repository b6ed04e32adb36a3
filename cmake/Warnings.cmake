# Warning flags shared by every native target, and clang's lock analysis for `make lint`.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(NIVRA_LINT)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "NIVRA_LINT needs clang")
  endif()
  add_compile_options(-Wthread-safety -Wthread-safety-beta -Werror)
endif()
