# The constructor table is generated from the pinned schema package
# (third_party/tl, installed by scripts/setup) by tools/tlgen.
set(TL_SCHEMA_DIR "${CMAKE_SOURCE_DIR}/third_party/tl/node_modules/@mtcute/tl")
set(TL_API_SCHEMA "${TL_SCHEMA_DIR}/api-schema.json")
set(TL_MTP_SCHEMA "${TL_SCHEMA_DIR}/mtp-schema.json")
if(NOT EXISTS "${TL_API_SCHEMA}" OR NOT EXISTS "${TL_MTP_SCHEMA}")
  message(FATAL_ERROR "TL schema not found in ${TL_SCHEMA_DIR}: run scripts/setup (npm ci in third_party/tl)")
endif()
set(TL_TABLE_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/mtproto/tl/schema_table.cpp")
add_custom_command(
  OUTPUT "${TL_TABLE_SOURCE}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/mtproto/tl"
  COMMAND tlgen --api "${TL_API_SCHEMA}" --mtp "${TL_MTP_SCHEMA}" --out "${TL_TABLE_SOURCE}"
  DEPENDS tlgen "${TL_API_SCHEMA}" "${TL_MTP_SCHEMA}"
  COMMENT "Generating the TL constructor table"
  VERBATIM)
list(APPEND MTPROTO_GENERATED_SOURCES "${TL_TABLE_SOURCE}")
