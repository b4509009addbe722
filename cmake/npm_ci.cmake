# Installs the page's build tools from the committed lock file, once per change of
# the lock file. Build trees share frontend/node_modules, so the check and the
# install run under a lock that every tree takes.
#   cmake -DNPM=<npm> -DPAGE_DIR=<frontend> -DSTAMP=<stamp> -P npm_ci.cmake
file(LOCK ${PAGE_DIR}/.npm-ci.lock GUARD PROCESS TIMEOUT 600)
if(EXISTS ${STAMP} AND ${STAMP} IS_NEWER_THAN ${PAGE_DIR}/package-lock.json
   AND ${STAMP} IS_NEWER_THAN ${PAGE_DIR}/package.json)
  return()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${PAGE_DIR}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
file(TOUCH ${STAMP})
