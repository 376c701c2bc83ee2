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
