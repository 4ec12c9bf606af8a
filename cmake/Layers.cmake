# Each layer's headers are reached as "<layer>/File.h" through an include root of the layer's own
# under the build tree (a link to the layer's folder), and only the layer's target publishes that
# root. So a file sees the headers of exactly the layers its target links, and an include of a layer
# the target does not link fails to compile. Which layer may link which is checked by the layering
# test (tests/layering).
#   vexa_layer_headers(target layer folder [root])
# root names the include root where two folders are reached by the same first name ("cli/...": the
# programs' command-line conventions and the test peer's command line); it defaults to the layer.
function(vexa_layer_headers target layer folder)
  set(name "${layer}")
  if(ARGC GREATER 3)
    set(name "${ARGV3}")
  endif()
  set(root "${PROJECT_BINARY_DIR}/include/${name}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${folder}" "${root}/${layer}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${root}")
endfunction()
