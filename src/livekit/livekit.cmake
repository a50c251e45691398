# Live view: C++ code generated from our copies of the room client library's
# protocol messages (proto/*.proto), compiled into the live-room client.
find_package(Protobuf REQUIRED)
file(GLOB NB_LK_PROTOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/proto/*.proto)
set(NB_LK_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${NB_LK_GEN_DIR})
set(NB_LK_GEN_SOURCES)
foreach(proto ${NB_LK_PROTOS})
  get_filename_component(base ${proto} NAME_WE)
  set(cc ${NB_LK_GEN_DIR}/${base}.pb.cc)
  set(h ${NB_LK_GEN_DIR}/${base}.pb.h)
  add_custom_command(
    OUTPUT ${cc} ${h}
    COMMAND protobuf::protoc --cpp_out=${NB_LK_GEN_DIR} -I ${CMAKE_SOURCE_DIR}/proto ${proto}
    DEPENDS ${proto} protobuf::protoc
    COMMENT "protoc ${base}.proto"
    VERBATIM)
  list(APPEND NB_LK_GEN_SOURCES ${cc})
endforeach()
target_sources(nb_livekit PRIVATE ${NB_LK_GEN_SOURCES})
target_include_directories(nb_livekit PRIVATE ${NB_LK_GEN_DIR})
# Generated code is not ours to warn about.
set_source_files_properties(${NB_LK_GEN_SOURCES} PROPERTIES COMPILE_OPTIONS "-w")
target_link_libraries(nb_livekit PRIVATE protobuf::libprotobuf)
# The library's file name on this system, beside the program.
if(WIN32)
  target_compile_definitions(nb_livekit PRIVATE NB_ROOM_CLIENT_LIBRARY="livekit_ffi.dll")
else()
  target_compile_definitions(nb_livekit PRIVATE NB_ROOM_CLIENT_LIBRARY="liblivekit_ffi.so")
endif()
