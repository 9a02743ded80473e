# Warnings for every target of the project; third-party headers come in as system headers.
add_compile_options(
  -Wall -Wextra
  -Wformat=2 -Werror=format-security
  -Wno-unused-parameter
)

# Reports name source files relative to the project root.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
