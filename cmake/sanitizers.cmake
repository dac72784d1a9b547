# AddressSanitizer + UndefinedBehaviorSanitizer for the whole build; undefined behaviour halts the program.
if(KOLV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
