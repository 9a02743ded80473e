# The instruction-set directory "assets/cuda" beside the built library: meta.json and the
# files it lists. Description sources register what they ship with the functions below; the
# root list file calls pv_write_assets() once every subdirectory has been read. Installing the
# library installs the folder beside it.
#
#   pv_ship_sass_archive(ARCH <arch> FILE <archive name> METADATA <json object text>
#                        MEMBERS <member files in archive order...> [DEPENDS <targets...>])
#   pv_ship_ptx_table(VERSION <ptx version> FILE <name> SOURCE <json file>
#                             METADATA <json object text> [DEPENDS <targets...>])

include(GNUInstallDirs)

# A plain path: custom-command outputs (the packed archives) may not name a target's directory
# through a generator expression. It is where the library is built (its directory's binary dir).
set(PV_ASSETS_DIR "${PROJECT_BINARY_DIR}/src/assets/cuda")
set_property(GLOBAL PROPERTY PV_ASSET_META_ENTRIES "")
set_property(GLOBAL PROPERTY PV_ASSET_FILES "")

# extra: more members of the entry, as JSON text ending in ", ", or empty.
function(_pv_add_meta_entry arch file type metadata extra)
  set(entry "{\"arch_version\": \"${arch}\", \"file\": \"${file}\", ${extra}\"type\": \"${type}\", \"metadata\": ${metadata}}")
  set_property(GLOBAL APPEND PROPERTY PV_ASSET_META_ENTRIES "${entry}")
  set_property(GLOBAL APPEND PROPERTY PV_ASSET_FILES "${PV_ASSETS_DIR}/${file}")
endfunction()

function(pv_ship_sass_archive)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "ARCH;FILE;METADATA" "MEMBERS;DEPENDS")
  if(NOT arg_ARCH IN_LIST PV_ISA_KEY_ARCHS)
    message(FATAL_ERROR "no archive key for architecture ${arg_ARCH} in ${PV_ISA_KEYS_FILE}")
  endif()
  set(list_file "${PROJECT_BINARY_DIR}/generated/isa_members_${arg_ARCH}.txt")
  string(JOIN "\n" members_text ${arg_MEMBERS})
  file(GENERATE OUTPUT "${list_file}" CONTENT "${members_text}\n")
  add_custom_command(
    OUTPUT "${PV_ASSETS_DIR}/${arg_FILE}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PV_ASSETS_DIR}"
    COMMAND pivane_isa_pack "${arg_ARCH}" "${PV_ASSETS_DIR}/${arg_FILE}" "@${list_file}"
    DEPENDS pivane_isa_pack ${arg_MEMBERS} ${arg_DEPENDS} "${list_file}" "${PV_ISA_KEYS_FILE}"
    COMMENT "Packing the instruction-set archive of sm_${arg_ARCH}"
    VERBATIM)
  _pv_add_meta_entry("${arg_ARCH}" "${arg_FILE}" "isa_sass" "${arg_METADATA}" "")
endfunction()

function(pv_ship_ptx_table)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "VERSION;FILE;SOURCE;METADATA" "DEPENDS")
  add_custom_command(
    OUTPUT "${PV_ASSETS_DIR}/${arg_FILE}"
    COMMAND ${CMAKE_COMMAND} -E copy "${arg_SOURCE}" "${PV_ASSETS_DIR}/${arg_FILE}"
    DEPENDS "${arg_SOURCE}" ${arg_DEPENDS}
    COMMENT "Copying the PTX ${arg_VERSION} instruction table"
    VERBATIM)
  # The table's digest lets the load tell a damaged table without parsing it (the archives
  # authenticate themselves); it is filled in once the table is written.
  _pv_add_meta_entry("${arg_VERSION}" "${arg_FILE}" "isa_ptx" "${arg_METADATA}"
                     "\"sha256\": \"@PV_SHA256:${arg_FILE}@\", ")
endfunction()

function(pv_write_assets)
  get_property(entries GLOBAL PROPERTY PV_ASSET_META_ENTRIES)
  get_property(files GLOBAL PROPERTY PV_ASSET_FILES)
  if(entries)
    string(JOIN ",\n  " body ${entries})
    set(meta "[\n  ${body}\n]\n")
  else()
    set(meta "[]\n")
  endif()
  set(template "${PROJECT_BINARY_DIR}/generated/meta.json.in")
  file(GENERATE OUTPUT "${template}" CONTENT "${meta}")
  add_custom_command(
    OUTPUT "${PV_ASSETS_DIR}/meta.json"
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${template} -DOUTPUT=${PV_ASSETS_DIR}/meta.json
            -DASSETS_DIR=${PV_ASSETS_DIR} -P "${PROJECT_SOURCE_DIR}/cmake/PivaneMetaDigests.cmake"
    DEPENDS "${template}" ${files} "${PROJECT_SOURCE_DIR}/cmake/PivaneMetaDigests.cmake"
    COMMENT "Writing meta.json with the digests of the files it lists"
    VERBATIM)
  add_custom_target(pivane_assets ALL DEPENDS ${files} "${PV_ASSETS_DIR}/meta.json")
  add_dependencies(pivane_fenn_cuda_x86_64 pivane_assets)

  install(TARGETS pivane_fenn_cuda_x86_64 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY "${PV_ASSETS_DIR}" DESTINATION "${CMAKE_INSTALL_LIBDIR}/assets")
endfunction()
