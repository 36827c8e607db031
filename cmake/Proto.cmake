file(GLOB RDZ_PROTO_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/proto/*.proto)
set(RDZ_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${RDZ_PROTO_OUT})
if(RDZ_PROTO_FILES)
  # Shared: libprotobuf keeps one process-wide registry of schema files and
  # aborts when a second copy of the same generated code registers again, so
  # the extension and the test probe must load one copy between them.
  add_library(rdz_proto_gen SHARED ${RDZ_PROTO_FILES})
  set_target_properties(rdz_proto_gen PROPERTIES OUTPUT_NAME ra_duvuvi_zaz_messages)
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
