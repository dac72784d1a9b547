# Warnings every target of ours is built with; warnings are errors so that builds stay clean.
add_library(kolv_warnings INTERFACE)
target_compile_options(kolv_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Werror)
