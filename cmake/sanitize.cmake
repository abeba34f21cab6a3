# VXS_SANITIZE instruments every target with one sanitizer or a comma-separated
# set: address, undefined, thread ("address,undefined" is the usual pair;
# thread goes alone). The runtime switches stacks by hand and tells the
# sanitizers so under VXS_SANITIZE_*.
if(VXS_SANITIZE STREQUAL "")
    return()
endif()
string(REPLACE "," ";" _vxs_san_list "${VXS_SANITIZE}")
set(_vxs_san_flags)
foreach(_vxs_san ${_vxs_san_list})
    if(_vxs_san STREQUAL "address")
        list(APPEND _vxs_san_flags -fsanitize=address -fno-omit-frame-pointer)
        add_compile_definitions(VXS_SANITIZE_ADDRESS=1)
    elseif(_vxs_san STREQUAL "undefined")
        # Every finding stops the test: a report nobody reads fixes nothing.
        list(APPEND _vxs_san_flags -fsanitize=undefined -fno-sanitize-recover=undefined)
        if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
            # Third-party header code with known, harmless findings.
            list(APPEND _vxs_san_flags
                 -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan-ignore.txt)
        else()
            # gcc has no ignore list; without it RapidJSON's parse stack stops
            # every JSON test (see ubsan-ignore.txt).
            list(APPEND _vxs_san_flags -fno-sanitize=pointer-overflow)
        endif()
        add_compile_definitions(VXS_SANITIZE_UNDEFINED=1)
    elseif(_vxs_san STREQUAL "thread")
        list(APPEND _vxs_san_flags -fsanitize=thread)
        add_compile_definitions(VXS_SANITIZE_THREAD=1)
    else()
        message(FATAL_ERROR
            "VXS_SANITIZE must list address, undefined or thread, not '${VXS_SANITIZE}'")
    endif()
endforeach()
if("thread" IN_LIST _vxs_san_list AND "address" IN_LIST _vxs_san_list)
    message(FATAL_ERROR "the thread and address sanitizers cannot be combined")
endif()
add_compile_options(${_vxs_san_flags})
add_link_options(${_vxs_san_flags})
