# Build settings of the library entry's failure messages.

set(PV_ISSUE_TRACKER_URL "https://github.com/pivane/pivane/issues" CACHE STRING
    "Issue-tracker address that ends every instruction-set load failure message")

# The root cut from source positions in failure messages, without its trailing '/', so that
# the positions that remain start with '/'.
string(REGEX REPLACE "/+$" "" PV_SOURCE_BUILD_ROOT "${PV_BUILD_ROOT}")

set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/fenn/cuda_impl/assemble/load_failure.cpp" APPEND PROPERTY
             COMPILE_DEFINITIONS "PV_SOURCE_BUILD_ROOT=\"${PV_SOURCE_BUILD_ROOT}\""
                                 "PV_ISSUE_TRACKER_URL=\"${PV_ISSUE_TRACKER_URL}\"")

# The entry registers SASS sets only when the SASS instruction set is part of the build.
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/fenn/cuda_impl/assemble/sass/sass_instruction_set.h")
  set(_pv_have_sass 1)
else()
  set(_pv_have_sass 0)
endif()
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/fenn/cuda_impl/lib/register_instruction_sets.cpp" APPEND PROPERTY
             COMPILE_DEFINITIONS "PV_HAVE_SASS_INSTRUCTION_SET=${_pv_have_sass}")
