# Our own code builds warning-free; generated and third-party code does not have to.
function(rdz_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -ffp-contract=off
    -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
endfunction()
