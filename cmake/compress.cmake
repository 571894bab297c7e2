# Writes OUTPUT, a gzip -9n copy of INPUT with the version filled in:
# for a manual page (PAGE set to the program's name) the source field of the
# .TH line becomes "PAGE VERSION"; any other file has @QX71_VERSION@
# replaced. -n leaves the name and time out of the header, so that a package
# built twice holds the same bytes.
#
#   cmake -DINPUT=.. -DOUTPUT=.. -DVERSION=.. [-DPAGE=name] -DGZIP=.. -P compress.cmake
foreach(var INPUT OUTPUT VERSION GZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compress.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" text)

if(DEFINED PAGE)
  # .TH title section [date [source [manual]]]; a field is a word or a
  # quoted string.
  set(field "(\"[^\"\n]*\"|[^ \t\"\n]+)")
  set(gap "[ \t]+")
  string(REGEX MATCH "(^|\n)\\.TH${gap}${field}${gap}${field}(${gap}${field})?(${gap}${field})?(${gap}${field})?"
         th "${text}")
  if(NOT th)
    message(FATAL_ERROR "${INPUT}: no .TH line")
  endif()
  set(title "${CMAKE_MATCH_2}")
  set(section "${CMAKE_MATCH_3}")
  set(date "\"\"")
  if(CMAKE_MATCH_5)
    set(date "${CMAKE_MATCH_5}")
  endif()
  set(manual "")
  if(CMAKE_MATCH_9)
    set(manual " ${CMAKE_MATCH_9}")
  endif()
  string(REGEX MATCH "^\n" lead "${th}")
  string(REPLACE "${th}" "${lead}.TH ${title} ${section} ${date} \"${PAGE} ${VERSION}\"${manual}"
         text "${text}")
else()
  set(QX71_VERSION "${VERSION}")
  string(CONFIGURE "${text}" text @ONLY)
endif()

get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${OUTPUT}.plain" "${text}")
execute_process(COMMAND "${GZIP}" -9n -c "${OUTPUT}.plain"
                OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "gzip failed on ${INPUT}: ${status}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
