file(GLOB RDZ_PROTO_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/proto/*.proto)
set(RDZ_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${RDZ_PROTO_OUT})
if(RDZ_PROTO_FILES)
  # protoc runs here rather than through protobuf_generate, whose search path
  # differs between CMake releases: proto/ is the only root, so every schema is
  # named as the others import it ("options.proto") with any CMake.
  set(RDZ_PROTO_SOURCES)
  foreach(proto ${RDZ_PROTO_FILES})
    get_filename_component(name ${proto} NAME_WE)
    set(out ${RDZ_PROTO_OUT}/${name}.pb.cc ${RDZ_PROTO_OUT}/${name}.pb.h)
    add_custom_command(OUTPUT ${out}
      COMMAND protobuf::protoc --proto_path=${CMAKE_CURRENT_SOURCE_DIR}/proto
              --cpp_out=${RDZ_PROTO_OUT} ${proto}
      DEPENDS ${RDZ_PROTO_FILES} protobuf::protoc
      COMMENT "Generating ${name}.pb.cc"
      VERBATIM)
    list(APPEND RDZ_PROTO_SOURCES ${out})
  endforeach()
  # Shared: libprotobuf keeps one process-wide registry of schema files and
  # aborts when a second copy of the same generated code registers again, so
  # the extension and the test probe must load one copy between them.
  add_library(rdz_proto_gen SHARED ${RDZ_PROTO_SOURCES})
  set_target_properties(rdz_proto_gen PROPERTIES OUTPUT_NAME ra_duvuvi_zaz_messages)
  target_include_directories(rdz_proto_gen PUBLIC ${RDZ_PROTO_OUT})
  target_link_libraries(rdz_proto_gen PUBLIC protobuf::libprotobuf)
else()
  add_library(rdz_proto_gen INTERFACE)
  target_include_directories(rdz_proto_gen INTERFACE ${RDZ_PROTO_OUT})
endif()
