# AddressSanitizer + UndefinedBehaviorSanitizer for the whole build; undefined behaviour halts the program.
if(KOLV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# g++ 12 reports maybe-uninitialized false positives inside the standard library when sanitizers
# instrument it; the normal build keeps the warning.
if(KOLV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
