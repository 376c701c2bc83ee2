// The one translation unit that compiles Asio and Beast; every other unit only declares them,
// which keeps their implementation out of each compile.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
