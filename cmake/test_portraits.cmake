# A second public-domain portrait for the face tests, so that they can compare two different people:
# NASA's photograph of the astronaut Eileen Collins (512 x 512 PNG), as shipped in Debian's
# python3-skimage package (BSD-3-Clause). The package pulls in far more than this one file, so its
# archive is fetched with `apt-get download` and only the picture is taken out, once, into a cache
# folder outside the build. The picture is checked against its pinned SHA-256 and never committed.
#
# Sets VELMORA_TEST_SECOND_PORTRAIT to the picture's path, or to an empty string (with a warning) when
# it could not be fetched; the tests then compare one person only.

if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_portraits_default "$ENV{HOME}/.cache/velmora-test-portraits")
else()
  set(_portraits_default "${CMAKE_BINARY_DIR}/test-portraits")
endif()
set(VELMORA_TEST_PORTRAITS_DIR "${_portraits_default}"
    CACHE PATH "Where the test portraits taken out of Debian packages are kept")
set(_portrait_sha256 "88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5")
set(_portrait ${VELMORA_TEST_PORTRAITS_DIR}/astronaut.png)
set(_member ./usr/lib/python3/dist-packages/skimage/data/astronaut.png)

if(EXISTS ${_portrait})
  file(SHA256 ${_portrait} _digest)
  if(NOT _digest STREQUAL _portrait_sha256)
    file(REMOVE ${_portrait})
  endif()
endif()

# A fetch that failed is not tried again at every configuration of this build folder (offline, or no
# apt): delete VELMORA_TEST_PORTRAIT_UNAVAILABLE from the cache to try again.
if(NOT EXISTS ${_portrait} AND NOT VELMORA_TEST_PORTRAIT_UNAVAILABLE)
  find_program(APT_GET_PROGRAM apt-get)
  find_program(DPKG_DEB_PROGRAM dpkg-deb)
  set(_work ${CMAKE_BINARY_DIR}/portrait-fetch)
  file(REMOVE_RECURSE ${_work})
  file(MAKE_DIRECTORY ${_work})
  if(APT_GET_PROGRAM AND DPKG_DEB_PROGRAM)
    message(STATUS "Fetching a test portrait from Debian's python3-skimage")
    execute_process(COMMAND ${APT_GET_PROGRAM} download python3-skimage
                    WORKING_DIRECTORY ${_work} RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    file(GLOB _deb ${_work}/python3-skimage_*.deb)
    if(_rc EQUAL 0 AND _deb)
      list(GET _deb 0 _deb)
      execute_process(COMMAND ${DPKG_DEB_PROGRAM} --fsys-tarfile ${_deb} OUTPUT_FILE ${_work}/data.tar
                      RESULT_VARIABLE _rc)
      if(_rc EQUAL 0)
        execute_process(COMMAND tar -xf data.tar ${_member} WORKING_DIRECTORY ${_work} RESULT_VARIABLE _rc)
      endif()
      set(_taken ${_work}/${_member})
      if(_rc EQUAL 0 AND EXISTS ${_taken})
        file(SHA256 ${_taken} _digest)
        if(_digest STREQUAL _portrait_sha256)
          # A cache folder that cannot be written only costs the second portrait, never the build.
          execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORA_TEST_PORTRAITS_DIR}
                          RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
          if(_rc EQUAL 0)
            execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${_taken} ${_portrait}.tmp
                            RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
          endif()
          if(_rc EQUAL 0)
            execute_process(COMMAND ${CMAKE_COMMAND} -E rename ${_portrait}.tmp ${_portrait}
                            RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
          endif()
        else()
          message(WARNING "Test portrait: SHA-256 ${_digest}, expected ${_portrait_sha256}")
        endif()
      endif()
    endif()
  endif()
  file(REMOVE_RECURSE ${_work})
endif()

if(EXISTS ${_portrait})
  set(VELMORA_TEST_SECOND_PORTRAIT ${_portrait})
else()
  set(VELMORA_TEST_SECOND_PORTRAIT "")
  set(VELMORA_TEST_PORTRAIT_UNAVAILABLE ON CACHE BOOL "The test portrait could not be fetched")
  message(WARNING "No second test portrait (python3-skimage could not be fetched or kept): the face tests "
                  "will compare photos of one person only")
endif()
