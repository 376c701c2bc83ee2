#include "health/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "health/test_support.hpp"
#include "json/writer.hpp"
#include "testsupport/temp_dir.hpp"
#include "worker/worker.hpp"

namespace velmora::health {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;
using walltime::Time;
using Components = std::map<std::string, std::string>;

const Time kObserved = Time::fromCivil(2024, 3, 9, 7, 5, 3, 250'000'000);

struct ReadCase {
  const char* name;
  std::string content;
  // Either the components and time of an accepted file, or the start of the error text.
  std::optional<Components> wantComponents;
  Time wantObservedAt;
  std::string wantError;
};

TEST(ReadSnapshotTest, FileContents) {
  const std::string invalid = "invalid health snapshot";
  const ReadCase cases[] = {
      {"accepted",
       R"({"schemaVersion":1,"components":{"controller":"ready","arm":"offline"},)"
       R"("observedAt":"2024-03-09T07:05:03.25Z"})",
       Components{{"controller", "ready"}, {"arm", "offline"}}, kObserved, ""},
      {"empty components accepted",
       R"({"schemaVersion":1,"components":{},"observedAt":"2024-03-09T07:05:03.25Z"})",
       Components{}, kObserved, ""},
      {"offset notation gives the same instant",
       R"({"schemaVersion":1,"components":{},"observedAt":"2024-03-09T09:05:03.25+02:00"})",
       Components{}, kObserved, ""},
      {"null state is the empty text",
       R"({"schemaVersion":1,"components":{"arm":null},"observedAt":"2024-03-09T07:05:03.25Z"})",
       Components{{"arm", ""}}, kObserved, ""},
      {"top-level keys in any letter case, component names exact",
       R"({"SCHEMAVERSION":1,"Components":{"Arm":"ready","arm":"offline"},)"
       R"("observedat":"2024-03-09T07:05:03.25Z","extra":[1,2]})",
       Components{{"Arm", "ready"}, {"arm", "offline"}}, kObserved, ""},
      {"components null",
       R"({"schemaVersion":1,"components":null,"observedAt":"2024-03-09T07:05:03Z"})",
       std::nullopt,
       {},
       invalid},
      {"components missing",
       R"({"schemaVersion":1,"observedAt":"2024-03-09T07:05:03Z"})",
       std::nullopt,
       {},
       invalid},
      {"schema version 0",
       R"({"schemaVersion":0,"components":{},"observedAt":"2024-03-09T07:05:03Z"})",
       std::nullopt,
       {},
       invalid},
      {"schema version 2",
       R"({"schemaVersion":2,"components":{},"observedAt":"2024-03-09T07:05:03Z"})",
       std::nullopt,
       {},
       invalid},
      {"schema version missing",
       R"({"components":{},"observedAt":"2024-03-09T07:05:03Z"})",
       std::nullopt,
       {},
       invalid},
      {"observedAt missing", R"({"schemaVersion":1,"components":{}})", std::nullopt, {}, invalid},
      {"observedAt null",
       R"({"schemaVersion":1,"components":{},"observedAt":null})",
       std::nullopt,
       {},
       invalid},
      {"observedAt the zero instant",
       R"({"schemaVersion":1,"components":{},"observedAt":"0001-01-01T00:00:00Z"})",
       std::nullopt,
       {},
       invalid},
      {"observedAt the zero instant in another zone",
       R"({"schemaVersion":1,"components":{},"observedAt":"0001-01-01T02:00:00+02:00"})",
       std::nullopt,
       {},
       invalid},
      {"whole file null", "null", std::nullopt, {}, invalid},
      {"schema version as text",
       R"({"schemaVersion":"1","components":{},"observedAt":"2024-03-09T07:05:03Z"})",
       std::nullopt,
       {},
       "schemaVersion: expected an integer"},
      {"schema version with a fraction",
       R"({"schemaVersion":1.5,"components":{},"observedAt":"2024-03-09T07:05:03Z"})",
       std::nullopt,
       {},
       "schemaVersion: expected an integer"},
      {"observedAt without zone",
       R"({"schemaVersion":1,"components":{},"observedAt":"2024-03-09T07:05:03"})",
       std::nullopt,
       {},
       "observedAt: invalid RFC 3339 timestamp"},
      {"state a number",
       R"({"schemaVersion":1,"components":{"a":"ready","b":1},"observedAt":"2024-03-09T07:05:03Z"})",
       std::nullopt,
       {},
       "components.b: expected a string, got a number"},
      {"state a boolean",
       R"({"schemaVersion":1,"components":{"b":true}})",
       std::nullopt,
       {},
       "components.b: expected a string, got a boolean"},
      {"state an object",
       R"({"schemaVersion":1,"components":{"b":{}}})",
       std::nullopt,
       {},
       "components.b: expected a string, got an object"},
      {"state an array",
       R"({"schemaVersion":1,"components":{"b":[]}})",
       std::nullopt,
       {},
       "components.b: expected a string, got an array"},
      {"empty file", "", std::nullopt, {}, "invalid JSON at byte offset 0"},
      {"not JSON", "controller=ready", std::nullopt, {}, "invalid JSON at byte offset 0"},
      {"two objects",
       R"({"schemaVersion":1}{"schemaVersion":1})",
       std::nullopt,
       {},
       "invalid JSON at byte offset 19"},
      {"text after the object", "{} x", std::nullopt, {}, "invalid JSON at byte offset 3"},
      {"half written",
       R"({"schemaVersion":1,"compo)",
       std::nullopt,
       {},
       "invalid JSON at byte offset 25"},
  };
  TempDir dir;
  auto p = NewFileProvider(dir.file("snapshot.json"), "", 9090);
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(p->Path, c.content);
    const auto [snap, err] = readSnapshot(p->Path);
    if (c.wantComponents) {
      ASSERT_FALSE(err.has_value()) << err->text();
      EXPECT_EQ(snap.SchemaVersion, 1);
      EXPECT_EQ(snap.Components, c.wantComponents);
      EXPECT_EQ(snap.ObservedAt, c.wantObservedAt);
      continue;
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text().rfind(c.wantError, 0), 0u) << err->text();
    if (c.wantError == invalid) {
      EXPECT_EQ(err->text(), invalid);
      EXPECT_EQ(err->cause(), nullptr);
    }
    // Every failure gives the empty record.
    EXPECT_EQ(snap.SchemaVersion, 0);
    EXPECT_FALSE(snap.Components.has_value());
    EXPECT_TRUE(snap.ObservedAt.isZero());
  }
}

TEST(ReadSnapshotTest, FileSystemErrors) {
  TempDir dir;
  auto p = NewFileProvider(dir.file("missing.json"), "", 9090);
  auto [snap, err] = readSnapshot(p->Path);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "open " + p->Path + ": no such file or directory");
  EXPECT_FALSE(snap.Components.has_value());

  // Nothing is remembered: once the file exists, the next read succeeds.
  writeFile(p->Path, testing::snapshotJSON(R"({"controller":"ready"})", kObserved));
  const auto again = readSnapshot(p->Path);
  ASSERT_FALSE(again.error.has_value()) << again.error->text();
  EXPECT_EQ(again.value.Components, (Components{{"controller", "ready"}}));

  p->Path = dir.file("");
  const auto directory = readSnapshot(p->Path);
  ASSERT_TRUE(directory.error.has_value());
  EXPECT_EQ(directory.error->text(), "read " + p->Path + ": is a directory");
}

// A file at the size limit is read; one byte more is a failed read without reading it, and the
// report over it is the usual degraded one.
TEST(ReadSnapshotTest, SizeLimit) {
  EXPECT_EQ(kMaxSnapshotBytes, 4194304u);
  TempDir dir;
  worker::Worker thread;
  auto p = NewFileProvider(dir.file("s.json"), "", 9090, &thread);
  p->Probe = nullptr;
  p->Now = [] { return walltime::Reading{kObserved, walltime::Duration(0)}; };
  const std::string json = testing::snapshotJSON(R"({"controller":"ready"})", kObserved);
  // White space after the document is allowed, so padding keeps the file valid.
  writeFile(p->Path, json + std::string(kMaxSnapshotBytes - json.size(), ' '));
  const auto atLimit = readSnapshot(p->Path);
  ASSERT_FALSE(atLimit.error.has_value()) << atLimit.error->text();
  EXPECT_EQ(atLimit.value.Components, (Components{{"controller", "ready"}}));
  EXPECT_EQ(testing::report(*p).Status, "ready");
  EXPECT_TRUE(testing::reportJSON(*p).starts_with(R"({"schemaVersion":1,"status":"ready",)"));

  writeFile(p->Path, json + std::string(kMaxSnapshotBytes - json.size() + 1, ' '));
  const auto over = readSnapshot(p->Path);
  ASSERT_TRUE(over.error.has_value());
  EXPECT_EQ(over.error->text(), "read " + p->Path + ": file larger than 4194304 bytes");
  EXPECT_FALSE(over.value.Components.has_value());
  const contract::RobotHealth h = testing::report(*p);
  EXPECT_EQ(h.Status, "degraded");
  EXPECT_EQ(h.Components, (Components{{"controller", "unknown"}, {"rosbridge", "ready"}}));
}

// OpenCounter counts the openings of one file.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ok_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
  }
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // count is the number of openings since the last call; the kernel queues them as they happen.
  int count() {
    int n = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        n += (event->mask & IN_OPEN) != 0 ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return n;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Concurrent reports on a large snapshot file share one read of it, and the same answer; a
// report whose client has gone before the read starts causes no read, and still ends.
TEST(ReadSnapshotTest, LargeFileReadOnceForConcurrentReports) {
  const Time now = Time::fromCivil(2024, 3, 9, 7, 5, 3, 0);
  TempDir dir;
  worker::Worker thread;
  auto p = NewFileProvider(dir.file("s.json"), "", 9090, &thread, [now] {
    return walltime::Reading{now, {}};
  });
  p->Probe = nullptr;
  std::string components = "{";
  for (int i = 0; i < 20000; ++i) components += "\"c" + std::to_string(i) + "\":\"ready\",";
  components += R"("controller":"ready","zz":"offline"})";
  writeFile(p->Path, testing::snapshotJSON(components, now));

  // The first report finds the file too large to read on the spot.
  const contract::RobotHealth alone = testing::report(*p);
  ASSERT_EQ(alone.Status, "ready");
  std::string want;
  ASSERT_FALSE(json::encode(want, alone).has_value());
  want.push_back('\n');

  OpenCounter opens(p->Path);
  ASSERT_TRUE(opens.ok());
  // shut holds the worker until every report has asked.
  auto shut = [&thread] {
    auto gate = std::make_shared<std::promise<void>>();
    EXPECT_TRUE(thread.post([wait = gate->get_future().share()] { wait.wait(); }));
    return gate;
  };
  // drained waits until the worker has run every job posted so far.
  auto drained = [&thread] {
    std::promise<void> done;
    auto future = done.get_future();
    EXPECT_TRUE(thread.post([&done] { done.set_value(); }));
    return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };

  boost::asio::io_context io;
  auto gate = shut();
  std::vector<std::future<errors::Result<httpcore::Body>>> answers;
  for (int i = 0; i < 64; ++i) {
    answers.push_back(boost::asio::co_spawn(io, p->SnapshotJSON(nullptr), boost::asio::use_future));
  }
  io.poll();
  gate->set_value();
  io.restart();
  io.run_for(std::chrono::seconds(30));
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto got = answer.get();
    ASSERT_TRUE(got.ok()) << got.error->text();
    EXPECT_EQ(got.value, want);
  }
  EXPECT_EQ(opens.count(), 1);

  // A client gone while its report waits for the worker.
  gate = shut();
  auto ctx = std::make_shared<cancel::Context>(io.get_executor());
  auto gone = boost::asio::co_spawn(io, p->Snapshot(ctx), boost::asio::use_future);
  io.restart();
  io.poll();
  ctx->cancel();
  // The read it asked for still holds the context, so run only until the report has ended.
  while (gone.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         io.run_one_for(std::chrono::seconds(30)) > 0) {
  }
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(gone.get().Status, "degraded");
  gate->set_value();
  ASSERT_TRUE(drained());
  EXPECT_EQ(opens.count(), 0);
  io.run_for(std::chrono::seconds(30));

  // The shared read's stale form gives the same bytes as the stale report.
  p->Now = [now] { return walltime::Reading{now.add(std::chrono::hours(1)), {}}; };
  const contract::RobotHealth stale = testing::report(*p);
  EXPECT_EQ(stale.Status, "degraded");
  EXPECT_EQ(stale.Components->at("c1"), "unknown");
  std::string staleJSON;
  ASSERT_FALSE(json::encode(staleJSON, stale).has_value());
  EXPECT_EQ(testing::reportJSON(*p), staleJSON + "\n");
}

// offThread runs fn on a thread of its own and waits a few seconds for its result. A call stuck
// opening the FIFO at fifo is then released by a writer that comes and goes, so that a read that
// blocks fails the test instead of hanging it.
template <class T>
std::optional<T> offThread(const std::string& fifo, std::function<T()> fn) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  std::thread([done, fn = std::move(fn)] { done->set_value(fn()); }).detach();
  if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return result.get();
  ADD_FAILURE() << "the call did not return in time";
  for (int i = 0; i < 100; ++i) {
    if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      ::close(fd);
    }
    if (result.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  return std::nullopt;
}

// A snapshot path naming a FIFO fails at once rather than wait for a writer that may never come,
// and the report over it is degraded.
TEST(ReadSnapshotTest, FifoIsRefusedWithoutWaiting) {
  TempDir dir;
  auto p = NewFileProvider(dir.file("fifo"), "", 9090);
  ASSERT_EQ(::mkfifo(p->Path.c_str(), 0600), 0);
  p->Probe = nullptr;  // no network: an absent probe counts as passed

  const auto read =
      offThread<errors::Result<HealthSnapshot>>(p->Path, [p] { return readSnapshot(p->Path); });
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->error.has_value());
  EXPECT_EQ(read->error->text(), "read " + p->Path + ": not a regular file");
  EXPECT_FALSE(read->value.Components.has_value());

  const auto report = offThread<contract::RobotHealth>(p->Path, [p] {
    boost::asio::io_context io;
    return testing::runFor(io, p->Snapshot(nullptr));
  });
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Status, "degraded");
  EXPECT_EQ(report->Components, (Components{{"controller", "unknown"}, {"rosbridge", "ready"}}));
}

}  // namespace
}  // namespace velmora::health
