# Build-time step (cmake -P): runs `npm ci` in DIR unless its node_modules already matches the lockfile
# (npm's own record node_modules/.package-lock.json is newer than package-lock.json).
#   -DDIR=<folder with package-lock.json>  -DNPM=<npm program>  -DSTAMP=<file touched on success>
cmake_minimum_required(VERSION 3.25)
set(record "${DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${record}" OR "${DIR}/package-lock.json" IS_NEWER_THAN "${record}"
   OR "${DIR}/package.json" IS_NEWER_THAN "${record}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR}")
  endif()
endif()
file(TOUCH "${STAMP}")
