# Precompiled headers: Asio, the standard library and GoogleTest are parsed once per build instead
# of once per unit. Targets reuse one of two header sets; VELMORA_PCH=OFF builds without them.
option(VELMORA_PCH "Use precompiled headers" OFF)

set(_pch_common
  <algorithm> <array> <chrono> <cstddef> <cstdint> <functional> <map> <memory> <optional> <span>
  <string> <string_view> <tuple> <utility> <vector>)
set(_pch_net
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)

file(WRITE ${CMAKE_BINARY_DIR}/pch_anchor.cpp "// Gives the precompiled-header targets a unit.\n")

add_library(pch_net OBJECT ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
target_link_libraries(pch_net PRIVATE Boost::headers)
add_library(pch_test OBJECT ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
target_link_libraries(pch_test PRIVATE Boost::headers GTest::gmock GTest::gtest)
if(VELMORA_PCH)
  target_precompile_headers(pch_net PRIVATE ${_pch_common} ${_pch_net})
  target_precompile_headers(pch_test PRIVATE ${_pch_common} ${_pch_net} <gmock/gmock.h>
                            <gtest/gtest.h>)
endif()

# use_net_pch(TARGET) gives a library or program that uses Asio the shared header set.
function(use_net_pch target)
  if(VELMORA_PCH)
    target_precompile_headers(${target} REUSE_FROM pch_net)
  endif()
endfunction()
