# Warnings for every target of the project; third-party headers come in as system headers.
add_compile_options(
  -Wall -Wextra
  -Wformat=2 -Werror=format-security
  -Wno-unused-parameter
)

# Reports name source files relative to the project root.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# A compiler launcher such as ccache (with a base directory) names sources relative to the build
# directory; those names get the same cut.
file(RELATIVE_PATH PV_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" PV_SOURCE_FROM_BUILD "${PV_SOURCE_FROM_BUILD}")
if(PV_SOURCE_FROM_BUILD)
  add_compile_options(-fmacro-prefix-map=${PV_SOURCE_FROM_BUILD}/=)
endif()

# GCC 12 at -O3 reports impossible sizes for `"text" + std::string` once inlined (GCC bugs
# 105329 and 105651); the code is correct and later releases no longer warn.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict -Wno-stringop-overread)
endif()
