# kv_layer(<name> DIRS <dir>... DEPS <target>... [EXCLUDE <file>...])
# A layer is every .cpp of its folders. Files named *Sse2.cpp, *Avx2.cpp,
# *Avx512.cpp, *Ifma.cpp or *Bmi2.cpp are CPU-specific and get only their
# own -m flags; the code picks a variant at run time.
#
# Include paths follow the layers: a layer's include root holds links to its
# own folders and to those of the layers below it, nothing else, so an
# include of a higher layer's header fails to compile. Programs on top
# (tests, benchmarks, tools) add the source root themselves.
function(kv_layer name)
  cmake_parse_arguments(L "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
  set(sources "")
  foreach(dir ${L_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(ex ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  set(visible ${L_DIRS})
  foreach(dep ${L_DEPS})
    get_property(below GLOBAL PROPERTY KV_LAYER_DIRS_${dep})
    list(APPEND visible ${below})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY KV_LAYER_DIRS_${name} ${visible})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(dir ${visible})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  endforeach()
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  foreach(src ${sources})
    # Every packet and identity runs through the crypto: it builds at full
    # optimisation in every build type but Debug, debug info kept.
    if(src MATCHES "/(Poly1305|Salsa20|SHA512|X25519|Ed25519|Crypto25519|IdentityHash)[A-Za-z0-9]*\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
    endif()
    if(src MATCHES "Sse2\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS "-msse2")
    elseif(src MATCHES "Avx2\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS "-mavx2")
    elseif(src MATCHES "Avx512\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS
        "-mavx512f;-mavx512vl;-mavx512bw;-mavx512dq;-mbmi2")
    elseif(src MATCHES "Ifma\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS
        "-mavx512f;-mavx512vl;-mavx512ifma")
    elseif(src MATCHES "Bmi2\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS "-mbmi2;-madx")
    endif()
  endforeach()
endfunction()
