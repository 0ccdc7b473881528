# cmake -DFILE=path -DMAX_BYTES=n -P size_budget.cmake: fails when the file is larger than n bytes.
file(SIZE "${FILE}" size)
if(size GREATER MAX_BYTES)
  message(FATAL_ERROR "${FILE} is ${size} bytes, over its budget of ${MAX_BYTES}")
endif()
message(STATUS "${FILE}: ${size} bytes (budget ${MAX_BYTES})")
