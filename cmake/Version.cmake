# The version the programs say (--version) and the package carries.

# The upstream version: the project's, and in a git tree the last commit's date (UTC), the
# number of commits and the commit, e.g. 0.9.0+git20261220.412.968b7ce. dpkg orders
# snapshots of one release by date, then by commit count; the release itself (a tree without
# git) sorts before them. A tree with uncommitted changes says so (".dirty").
function(vx_package_version out_version out_date out_source)
  set(version "${PROJECT_VERSION}")
  set(source "release ${PROJECT_VERSION}")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} -C "${PROJECT_SOURCE_DIR}"
              log -1 --date=format-local:%Y%m%d "--format=%cd %h%n%cD"
      OUTPUT_VARIABLE head RESULT_VARIABLE head_status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C "${PROJECT_SOURCE_DIR}" rev-list --count HEAD
      OUTPUT_VARIABLE count RESULT_VARIABLE count_status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(head_status EQUAL 0 AND count_status EQUAL 0 AND head MATCHES "^([0-9]+) ([0-9a-f]+)\n(.+)$")
      set(day "${CMAKE_MATCH_1}")
      set(commit "${CMAKE_MATCH_2}")
      set(date "${CMAKE_MATCH_3}")
      execute_process(COMMAND ${GIT_EXECUTABLE} -C "${PROJECT_SOURCE_DIR}" diff --quiet HEAD --
        RESULT_VARIABLE dirty ERROR_QUIET)
      set(version "${PROJECT_VERSION}+git${day}.${count}.${commit}")
      set(source "commit ${commit}")
      if(NOT dirty EQUAL 0)
        string(APPEND version ".dirty")
        string(APPEND source " with uncommitted changes")
      endif()
    endif()
  endif()
  set(${out_version} "${version}" PARENT_SCOPE)
  set(${out_date} "${date}" PARENT_SCOPE)
  set(${out_source} "${source}" PARENT_SCOPE)
endfunction()

vx_package_version(VX_PACKAGE_VERSION VX_PACKAGE_DATE VX_PACKAGE_SOURCE)
