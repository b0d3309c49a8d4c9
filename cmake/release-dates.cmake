# Dates of a release, for the packages and the Debian changelog, computed
# without the clock so that every build of one commit agrees.
#
# The arithmetic is written here because no tool that every platform running
# it has (this runs at configure time, on Windows too) turns a date into a
# time: CMake formats times (string(TIMESTAMP)) but parses no date, and
# `date -d` is GNU's. The names of days and months are spelled here as well,
# so that they never follow a locale: the Debian changelog wants them in
# English.

# The days from 1970-01-01 to the civil date YEAR-MONTH-DAY (proleptic
# Gregorian), as in Howard Hinnant's days_from_civil.
function(gorvi_days_from_civil year month day out)
  # The year counted from March, so that the leap day ends it.
  if(month LESS_EQUAL 2)
    math(EXPR y "${year} - 1")
    math(EXPR march_month "${month} + 9")
  else()
    set(y ${year})
    math(EXPR march_month "${month} - 3")
  endif()
  math(EXPR era "${y} / 400")  # years from 1970 on: never negative here
  math(EXPR year_of_era "${y} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${march_month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# YEAR-MONTH-DAY as an RFC 5322 date at midnight UTC: "Fri, 11 Dec 2026 00:00:00 +0000".
function(gorvi_rfc5322_date date out)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "not a date (YEAR-MONTH-DAY): ${date}")
  endif()
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  gorvi_days_from_civil(${year} ${month} ${day} days)
  math(EXPR weekday "(${days} + 4) % 7")  # 1970-01-01 was a Thursday
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${month} - 1")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET months ${month_index} month_name)
  set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# The versions in CHANGELOG.md, newest first, each "VERSION|DATE".
function(gorvi_changelog_versions changelog out)
  file(STRINGS ${changelog} headings REGEX "^## ")
  set(versions)
  foreach(heading IN LISTS headings)
    if(NOT heading MATCHES "^## ([0-9][0-9.]*) \\(([0-9-]+)\\)$")
      message(FATAL_ERROR "${changelog}: a version heading is \"## VERSION (YEAR-MONTH-DAY)\", not: ${heading}")
    endif()
    list(APPEND versions "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
  endforeach()
  set(${out} ${versions} PARENT_SCOPE)
endfunction()

# The time the packages carry (SOURCE_DATE_EPOCH): the environment's, if set;
# else the last commit's, in a git checkout; else the commit's that
# `git archive` wrote into cmake/source-date-epoch, in a source archive; else
# midnight UTC of the newest CHANGELOG.md entry.
function(gorvi_source_date_epoch changelog out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${out} $ENV{SOURCE_DATE_EPOCH} PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(${out} ${commit_time} PARENT_SCOPE)
      return()
    endif()
  endif()
  file(READ ${PROJECT_SOURCE_DIR}/cmake/source-date-epoch archived_time)
  string(STRIP "${archived_time}" archived_time)
  if(archived_time MATCHES "^[0-9]+$")
    set(${out} ${archived_time} PARENT_SCOPE)
    return()
  endif()
  gorvi_changelog_versions(${changelog} versions)
  list(GET versions 0 newest)
  string(REGEX REPLACE "^.*[|]" "" date "${newest}")
  string(REGEX MATCHALL "[0-9]+" parts "${date}")
  list(GET parts 0 year)
  list(GET parts 1 month)
  list(GET parts 2 day)
  math(EXPR month "${month}")
  math(EXPR day "${day}")
  gorvi_days_from_civil(${year} ${month} ${day} days)
  math(EXPR seconds "${days} * 86400")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# Writes the Debian changelog of this native package from CHANGELOG.md: one
# entry per version, its items as "  * " items, signed by MAINTAINER at
# midnight UTC of the version's date.
function(gorvi_write_debian_changelog changelog output package maintainer)
  file(READ ${changelog} text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(debian "")
  set(version "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9-]+)\\)$")
      if(version)
        string(APPEND debian "\n -- ${maintainer}  ${signed}\n\n")
      endif()
      set(version ${CMAKE_MATCH_1})
      gorvi_rfc5322_date(${CMAKE_MATCH_2} signed)
      string(APPEND debian "${package} (${version}) unstable; urgency=medium\n\n")
    elseif(version AND line MATCHES "^- (.*)$")
      string(APPEND debian "  * ${CMAKE_MATCH_1}\n")
    elseif(version AND line MATCHES "^  +(.*)$")
      string(APPEND debian "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(NOT version)
    message(FATAL_ERROR "${changelog} holds no version")
  endif()
  string(APPEND debian "\n -- ${maintainer}  ${signed}\n")
  string(REPLACE "<semicolon>" ";" debian "${debian}")
  # Written only when it changes, so that a new configure rebuilds nothing.
  if(EXISTS ${output})
    file(READ ${output} written)
    if(written STREQUAL debian)
      return()
    endif()
  endif()
  file(WRITE ${output} "${debian}")
endfunction()
