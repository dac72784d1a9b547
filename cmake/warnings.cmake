# Warnings every target of ours is built with. They are errors only where asked (KOLV_WERROR, on in CI):
# a newer or older compiler's new or false warnings must not stop a user's build.
option(KOLV_WERROR "Treat compiler warnings as errors" OFF)
add_library(kolv_warnings INTERFACE)
target_compile_options(kolv_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow $<$<BOOL:${KOLV_WERROR}>:-Werror>)
