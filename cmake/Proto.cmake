file(GLOB RDZ_PROTO_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/proto/*.proto)
set(RDZ_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${RDZ_PROTO_OUT})
if(RDZ_PROTO_FILES)
  # Shared: every extension of the process (the module, the test probe) uses
  # this one copy. Generated code registers its schemas in libprotobuf's
  # process-wide pool, which refuses a second copy of a file (fatal).
  add_library(rdz_proto_gen SHARED ${RDZ_PROTO_FILES})
  set_target_properties(rdz_proto_gen PROPERTIES OUTPUT_NAME ra_duvuvi_zaz_schemas)
  protobuf_generate(TARGET rdz_proto_gen LANGUAGE cpp
    IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/proto
    PROTOC_OUT_DIR ${RDZ_PROTO_OUT})
else()
  add_library(rdz_proto_gen INTERFACE)
endif()
if(RDZ_PROTO_FILES)
  target_include_directories(rdz_proto_gen PUBLIC ${RDZ_PROTO_OUT})
  target_link_libraries(rdz_proto_gen PUBLIC protobuf::libprotobuf)
else()
  target_include_directories(rdz_proto_gen INTERFACE ${RDZ_PROTO_OUT})
endif()
