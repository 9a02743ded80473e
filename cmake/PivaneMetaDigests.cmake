# Writes meta.json from its template, each "@PV_SHA256:<file>@" replaced by the SHA-256 digest
# of that file of the assets folder, which the build has just written.
# Usage: cmake -DTEMPLATE=<meta.json.in> -DOUTPUT=<meta.json> -DASSETS_DIR=<folder> -P PivaneMetaDigests.cmake
file(READ "${TEMPLATE}" meta)
string(REGEX MATCHALL "@PV_SHA256:[^@]+@" marks "${meta}")
foreach(mark IN LISTS marks)
  string(REGEX REPLACE "^@PV_SHA256:(.*)@$" "\\1" name "${mark}")
  file(SHA256 "${ASSETS_DIR}/${name}" digest)
  string(REPLACE "${mark}" "${digest}" meta "${meta}")
endforeach()
file(WRITE "${OUTPUT}" "${meta}")
