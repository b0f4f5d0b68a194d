# The page embedded in the program. embed_page (tools/embed_page) compresses
# a built page folder into a generated table; the product's table comes from
# page/ (a Vite project), built into the build folder.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(embed_page ${PROJECT_SOURCE_DIR}/tools/embed_page/main.cpp)
target_compile_options(embed_page PRIVATE ${QUILLBAY_WARNINGS})
target_link_libraries(embed_page PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# qb_page_table(<target> <function> <built page folder> <files or stamps it depends on...>)
# A static library defining `const quillbay::EmbeddedAssetTable& quillbay::<function>()`.
function(qb_page_table target function folder)
  set(out ${PROJECT_BINARY_DIR}/generated/quillbay/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND embed_page ${folder} ${out} ${function}
    DEPENDS embed_page ${ARGN}
    COMMENT "Embedding the page files of ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

set(qb_page_dir ${PROJECT_SOURCE_DIR}/page)
find_program(QUILLBAY_NPM npm REQUIRED)
# Checked on every build: npm ci runs only when node_modules is missing or
# older than the lock file, so the build needs no network once it has run.
set(qb_npm_installed ${PROJECT_BINARY_DIR}/page/installed.stamp)
add_custom_target(qb_page_install
  COMMAND ${CMAKE_COMMAND} -DPAGE=${qb_page_dir} -DNPM=${QUILLBAY_NPM} -DSTAMP=${qb_npm_installed}
          -P ${PROJECT_SOURCE_DIR}/cmake/page/npm_ci.cmake
  BYPRODUCTS ${qb_npm_installed}
  VERBATIM)
file(GLOB_RECURSE qb_page_inputs CONFIGURE_DEPENDS
     ${qb_page_dir}/src/* ${qb_page_dir}/public/*)
file(GLOB qb_page_configuration CONFIGURE_DEPENDS
     ${qb_page_dir}/index.html ${qb_page_dir}/vite.config.* ${qb_page_dir}/tsconfig*.json)
# Each build folder gets its own copy of the built page, so that two builds
# never write the same files.
set(qb_page_dist ${PROJECT_BINARY_DIR}/page/dist)
set(qb_page_built ${PROJECT_BINARY_DIR}/page/built.stamp)
add_custom_command(
  OUTPUT ${qb_page_built}
  COMMAND ${QUILLBAY_NPM} run build -- --outDir ${qb_page_dist} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${qb_page_built}
  DEPENDS ${qb_npm_installed} ${qb_page_inputs} ${qb_page_configuration}
  WORKING_DIRECTORY ${qb_page_dir}
  COMMENT "Building the page (npm run build)"
  VERBATIM)
qb_page_table(qb_page embedded_page_table ${qb_page_dist} ${qb_page_built})
add_dependencies(qb_page qb_page_install)
