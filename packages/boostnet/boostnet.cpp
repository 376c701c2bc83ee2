// The one translation unit that compiles Asio and Beast; every other unit only declares them,
// which keeps their implementation out of each compile.
#include <boost/asio/impl/src.hpp>
// Beast's whole compiled part through its one public entry: core, HTTP and WebSocket.
#include <boost/beast/src.hpp>
