# A fake ONNX Runtime library for the binding's tests (tests/fakes/), built
# as build/fake_ort/libonnxruntime.so; it is never copied beside the program.
# Every test depends on the program, so hanging it there builds it for them.
add_library(fake_onnxruntime SHARED ${CMAKE_SOURCE_DIR}/tests/fakes/fake_onnxruntime.cpp)
set_target_properties(fake_onnxruntime PROPERTIES
  OUTPUT_NAME onnxruntime
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake_ort)
add_dependencies(nadrel-bridge fake_onnxruntime)
