#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "health/file_provider.hpp"

namespace velmora::health {

namespace testing {

// snapshotJSON is a snapshot file's text with the given components object and time.
inline std::string snapshotJSON(const std::string& components, walltime::Time observedAt) {
  return R"({"schemaVersion":1,"components":)" + components + R"(,"observedAt":")" +
         walltime::formatRFC3339(observedAt) + "\"}";
}

// runFor runs one coroutine to its end on io, giving up after limit.
template <class T>
T runFor(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run_for(limit);
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in time";
    io.stop();
    return T{};
  }
  return done.get();
}

// report runs one Snapshot call of p to its end on a fresh io_context.
inline contract::RobotHealth report(FileProvider& p,
                                    std::shared_ptr<cancel::Context> ctx = nullptr) {
  boost::asio::io_context io;
  return runFor(io, p.Snapshot(std::move(ctx)));
}

// reportJSON runs one SnapshotJSON call of p to its end on a fresh io_context.
inline std::string reportJSON(FileProvider& p, std::shared_ptr<cancel::Context> ctx = nullptr) {
  boost::asio::io_context io;
  errors::Result<httpcore::Body> got = runFor(io, p.SnapshotJSON(std::move(ctx)));
  if (!got.ok()) ADD_FAILURE() << got.error->text();
  return got.value.text();
}

}  // namespace testing
}  // namespace velmora::health
