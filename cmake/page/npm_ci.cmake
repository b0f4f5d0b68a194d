# cmake -DPAGE=<page folder> -DNPM=<npm> -DSTAMP=<file> -P npm_ci.cmake
# Runs npm ci when node_modules is missing or older than package.json or
# package-lock.json, and then touches STAMP; otherwise leaves STAMP alone
# (creating it if missing), so that the page is built again only after an
# install.
set(installed ${PAGE}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${PAGE}/package-lock.json IS_NEWER_THAN ${installed}
   OR ${PAGE}/package.json IS_NEWER_THAN ${installed})
  message(STATUS "Installing the page's packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${PAGE} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PAGE}")
  endif()
  # npm writes it on every install; touched so that an install without
  # packages counts as done too.
  file(MAKE_DIRECTORY ${PAGE}/node_modules)
  file(TOUCH ${installed})
  file(TOUCH ${STAMP})
elseif(NOT EXISTS ${STAMP})
  file(TOUCH ${STAMP})
endif()
