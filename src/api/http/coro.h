// Coroutines of the control server (Boost.Asio awaitables). g++ 12 reports a false
// mismatched-new-delete for Asio's coroutine frames (its frame allocator pairs a sized
// operator delete with its own operator new); the warning is switched off for the files that
// define awaitable coroutines, and only that warning.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <boost/asio/awaitable.hpp>
