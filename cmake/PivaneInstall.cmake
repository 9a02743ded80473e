# What `cmake --install` puts in place for a program that builds against the library: the
# shared object (its assets folder beside it, see PivaneAssets), the headers of its interface
# under include/pivane, and a package for find_package(pivane_fenn_cuda), which gives the
# target pivane::pivane_fenn_cuda_x86_64.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The interface headers, relative to src/: every header that exports something, and the
# project headers those include, followed through their #include "..." lines.
function(pv_interface_headers out)
  set(src "${PROJECT_SOURCE_DIR}/src")
  file(GLOB_RECURSE all RELATIVE "${src}" CONFIGURE_DEPENDS "${src}/*.h")
  set(pending "")
  foreach(header ${all})
    file(STRINGS "${src}/${header}" marks REGEX "PV_EXPORT")
    if(marks)
      list(APPEND pending ${header})
    endif()
  endforeach()
  set(found "")
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    list(APPEND found ${header})
    file(STRINGS "${src}/${header}" lines REGEX "^#include \"")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      if(EXISTS "${src}/${included}")
        list(APPEND pending ${included})
      endif()
    endforeach()
  endwhile()
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

pv_interface_headers(PV_INTERFACE_HEADERS)
foreach(header ${PV_INTERFACE_HEADERS})
  get_filename_component(dir "${header}" DIRECTORY)
  install(FILES "${PROJECT_SOURCE_DIR}/src/${header}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/pivane/${dir}")
endforeach()

# The message classes of the description schemas (operand.pb.h and its siblings), for a host that
# reads or builds description messages: their headers need protobuf's, so they sit in a folder of
# their own, and the package's "proto" component (the target pivane::pivane_fenn_cuda_proto)
# finds protobuf for the hosts that ask for it, and only for them.
install(FILES ${PV_PROTO_HOST_HEADERS} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/pivane/proto")
add_library(pivane_fenn_cuda_proto INTERFACE)
target_include_directories(pivane_fenn_cuda_proto INTERFACE
                           "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/pivane/proto>")
target_link_libraries(pivane_fenn_cuda_proto INTERFACE pivane_fenn_cuda_x86_64
                      "$<INSTALL_INTERFACE:protobuf::libprotobuf>")

# The interface passes JSON values (nlohmann::json) and nothing of the other dependencies.
target_include_directories(pivane_fenn_cuda_x86_64 INTERFACE
                           "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/pivane>")
target_link_libraries(pivane_fenn_cuda_x86_64 INTERFACE "$<INSTALL_INTERFACE:nlohmann_json::nlohmann_json>")
target_compile_features(pivane_fenn_cuda_x86_64 INTERFACE cxx_std_20)

install(TARGETS pivane_fenn_cuda_x86_64 EXPORT pivane_fenn_cuda_targets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
set(PV_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/pivane_fenn_cuda")
install(EXPORT pivane_fenn_cuda_targets NAMESPACE pivane:: FILE pivane_fenn_cudaTargets.cmake
        DESTINATION "${PV_PACKAGE_DIR}")
install(TARGETS pivane_fenn_cuda_proto EXPORT pivane_fenn_cuda_proto_targets)
install(EXPORT pivane_fenn_cuda_proto_targets NAMESPACE pivane:: FILE pivane_fenn_cuda_protoTargets.cmake
        DESTINATION "${PV_PACKAGE_DIR}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/pivane_fenn_cudaConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/pivane_fenn_cudaConfig.cmake"
                              INSTALL_DESTINATION "${PV_PACKAGE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/pivane_fenn_cudaConfigVersion.cmake"
                                 VERSION 0.1.0 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/pivane_fenn_cudaConfig.cmake"
              "${PROJECT_BINARY_DIR}/pivane_fenn_cudaConfigVersion.cmake"
        DESTINATION "${PV_PACKAGE_DIR}")
