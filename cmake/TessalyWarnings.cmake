# One interface target carries the warning set and the floating-point rules
# every target of ours builds with.
add_library(tessaly_warnings INTERFACE)
target_compile_options(tessaly_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  # Scene arithmetic is single precision: an accidental double shows up here.
  -Wdouble-promotion
  # Simulation and scene arithmetic must give the same bits on every x86-64
  # machine: no fused multiply-add contraction, no fast-math, no -march.
  -ffp-contract=off
  -fno-fast-math)
if(TESSALY_WERROR)
  target_compile_options(tessaly_warnings INTERFACE -Werror)
endif()

if(TESSALY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
