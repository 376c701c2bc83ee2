#include "health/file_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "files/read_file.hpp"
#include "json/writer.hpp"
#include "tcpconnect/dial.hpp"

namespace velmora::health {

namespace asio = boost::asio;

std::shared_ptr<const std::string> ReadStates::derived(
    int key, const std::function<std::string()>& make) const {
  std::lock_guard lock(mu_);
  auto& kept = derived_[key];
  if (!kept) kept = std::make_shared<const std::string>(make());
  return kept;
}

// Prepared is what one read of the snapshot file yields, shared by every report made from it.
struct FileProvider::Prepared : ReadStates {
  bool ok = false;  // the read succeeded
  walltime::Time observedAt;
  bool controllerReady = false;
  // The members of the components object in JSON, those that sort before "rosbridge" and those
  // after it, without the outer commas: as read, and with every state "unknown".
  std::string freshBefore, freshAfter;
  std::optional<std::pair<std::string, std::string>> stale;  // made in advance for a shared read
  // The file's bytes, kept by a shared read only: a read of the same bytes, which decodes to the
  // same, takes this one instead of making its own, so that answers waiting on a client that
  // does not read share one copy however often the file is read meanwhile.
  std::string bytesRead;
};

// Flight is one read on the worker and the reports that wait for it.
struct FileProvider::Flight {
  std::mutex mu;
  int waiting = 0;       // reports still waiting; the read starts only while there are some
  bool dropped = false;  // nobody waited when the read came to start, so it read nothing
  // The rest belongs to the thread of the reports.
  std::vector<std::shared_ptr<asio::steady_timer>> wakes;
  std::shared_ptr<const Prepared> result;
};

// Reads is the provider's state of the reads, shared with the read under way.
struct FileProvider::Reads {
  std::shared_ptr<Flight> flight;      // the read under way, if any
  bool large = false;                  // the file last seen was too large to read on the spot
  std::weak_ptr<const Prepared> last;  // the latest shared read, while answers hold it
};

namespace {

using namespace std::chrono_literals;

constexpr walltime::Duration kDefaultMaxAge = 5s;
constexpr walltime::Duration kDefaultDialTimeout = 250ms;
// A snapshot may be stamped this far ahead of our clock: the robot's clocks may disagree a little.
constexpr walltime::Duration kFutureTolerance = 2s;
constexpr const char* kDefaultHost = "127.0.0.1";
// A snapshot file up to this size is read and decoded in well under a millisecond, on the
// serving thread; a larger one goes to the worker, which costs a hand-over each way.
constexpr std::size_t kQuickSnapshotBytes = 64 << 10;
// Freeing a read whose states take more memory than this could hold up the serving thread.
constexpr std::size_t kQuickFreeBytes = 256 << 10;
// An answer whose shared part is up to this size is made as one text of its own: cheaper to make
// than pieces, and small enough to copy.
constexpr std::size_t kSharedAnswerBytes = 16 << 10;
// What a map node costs beyond its two texts, for judging a read's size.
constexpr std::size_t kNodeBytes = 64;

const std::string kController = "controller";
const std::string kRosbridge = "rosbridge";
const std::string kReady = "ready";
const std::string kOffline = "offline";
const std::string kUnknown = "unknown";

const std::string& normalise(const std::string& state) {
  if (state == kReady) return kReady;
  if (state == kOffline) return kOffline;
  return kUnknown;
}

void appendMember(std::string& out, const std::string& name, const std::string& state) {
  if (!out.empty()) out.push_back(',');
  // Texts always encode.
  (void)json::encode(out, name);
  out.push_back(':');
  (void)json::encode(out, state);
}

// membersAround encodes states as the members before and after "rosbridge", each state
// replaced by unknown when given.
std::pair<std::string, std::string> membersAround(const std::map<std::string, std::string>& states,
                                                  const std::string* unknown) {
  std::pair<std::string, std::string> out;
  for (const auto& [name, state] : states) {
    appendMember(name < kRosbridge ? out.first : out.second, name, unknown ? *unknown : state);
  }
  return out;
}

// piece shares one text of a read with an answer: the answer keeps the whole read alive.
httpcore::Body::Piece piece(const std::shared_ptr<const void>& read, const std::string& text) {
  return httpcore::Body::Piece(read, &text);
}

}  // namespace

std::shared_ptr<const FileProvider::Prepared> FileProvider::prepare(
    errors::Result<HealthSnapshot> read, worker::Worker* worker, bool shared, std::string bytes) {
  auto* p = new FileProvider::Prepared;
  p->bytesRead = std::move(bytes);
  if (!read.error) {
    p->ok = true;
    p->observedAt = read.value.ObservedAt;
    p->states = std::move(*read.value.Components);
    for (auto& entry : p->states) entry.second = normalise(entry.second);
    p->states.erase(kRosbridge);
  }
  p->states.try_emplace(kController, kUnknown);
  p->controllerReady = p->states[kController] == kReady;
  for (const auto& [name, state] : p->states) p->bytes += name.size() + state.size() + kNodeBytes;
  std::tie(p->freshBefore, p->freshAfter) = membersAround(p->states, nullptr);
  if (shared) p->stale = membersAround(p->states, &kUnknown);
  if (worker == nullptr || p->bytes + p->bytesRead.size() <= kQuickFreeBytes) {
    return std::shared_ptr<const FileProvider::Prepared>(p);
  }
  return std::shared_ptr<const FileProvider::Prepared>(p, [worker](FileProvider::Prepared* q) {
    try {
      if (worker->post([q] { delete q; })) return;
    } catch (...) {
      // No room to hand it over: freed here, late but not lost.
    }
    delete q;
  });
}

FileProvider::FileProvider(worker::Worker* worker)
    : worker_(worker), reads_(std::make_shared<Reads>()) {}

std::shared_ptr<FileProvider> NewFileProvider(std::string path, std::string host,
                                              std::uint16_t port, worker::Worker* worker,
                                              Clock now) {
  auto p = std::make_shared<FileProvider>(worker);
  p->startedAt_ = now ? now() : walltime::readClocks();
  p->Path = std::move(path);
  p->RosbridgeHost = std::move(host);
  p->RosbridgePort = port;
  p->MaxAge = kDefaultMaxAge;
  p->Now = now ? std::move(now) : Clock(&walltime::readClocks);
  p->DialTimeout = kDefaultDialTimeout;
  // The provider lives as long as the process, so the bound probe may hold a plain pointer.
  FileProvider* self = p.get();
  p->Probe = [self](std::shared_ptr<cancel::Context> ctx, std::string h, std::string port) {
    return self->probe(std::move(ctx), std::move(h), std::move(port));
  };
  return p;
}

asio::awaitable<FileProvider::Judged> FileProvider::judge(std::shared_ptr<cancel::Context> ctx) {
  const walltime::Reading clocks = Now ? Now() : walltime::readClocks();
  Judged j;
  j.now = clocks.wall;
  j.read = co_await read(ctx);
  const Prepared& r = *j.read;
  j.fresh =
      r.ok && j.now.sub(r.observedAt) <= MaxAge && r.observedAt <= j.now.add(kFutureTolerance);

  j.reachable = true;
  if (Probe) {
    const auto probeStart = std::chrono::steady_clock::now();
    if (!ctx) ctx = std::make_shared<cancel::Context>(co_await asio::this_coro::executor);
    const std::string host = RosbridgeHost.empty() ? kDefaultHost : RosbridgeHost;
    try {
      j.reachable = !(co_await Probe(ctx, host, std::to_string(RosbridgePort))).has_value();
    } catch (const std::exception&) {
      j.reachable = false;
    }
    j.probeDuration = std::chrono::steady_clock::now() - probeStart;
  }
  if (!startedAt_.wall.isZero() && clocks.monotonic >= startedAt_.monotonic) {
    j.uptime =
        std::chrono::duration_cast<std::chrono::seconds>(clocks.monotonic - startedAt_.monotonic)
            .count();
  }
  co_return j;
}

asio::awaitable<contract::RobotHealth> FileProvider::Snapshot(
    std::shared_ptr<cancel::Context> ctx) {
  co_return (co_await observe(std::move(ctx))).report;
}

asio::awaitable<Observation> FileProvider::observe(std::shared_ptr<cancel::Context> ctx) {
  Observation o = co_await observeShared(std::move(ctx));
  std::map<std::string, std::string> components = o.read->states;
  if (!o.fresh) {
    for (auto& entry : components) entry.second = kUnknown;
  }
  components.insert_or_assign(kRosbridge, o.reachable ? kReady : kOffline);
  o.report.Components = std::move(components);
  o.read = nullptr;
  co_return o;
}

asio::awaitable<Observation> FileProvider::observeShared(std::shared_ptr<cancel::Context> ctx) {
  Judged j = co_await judge(std::move(ctx));
  const bool ready = j.fresh && j.read->controllerReady && j.reachable;
  Observation o;
  o.report = {1, ready ? kReady : "degraded", std::nullopt, j.uptime, j.now};
  if (j.read->ok) o.snapshotObservedAt = j.read->observedAt;
  o.probeDuration = j.probeDuration;
  o.fresh = j.fresh;
  o.reachable = j.reachable;
  o.read = std::move(j.read);
  co_return o;
}

// The same bytes as the encoding of Snapshot's report. A large one is a small head, middle and
// tail of this report's own around the members of the read's components, which every answer
// from that read shares; a small one is one text, which costs less to make.
asio::awaitable<errors::Result<httpcore::Body>> FileProvider::snapshotJSON(
    std::shared_ptr<cancel::Context> ctx) {
  const Judged j = co_await judge(std::move(ctx));
  const Prepared& r = *j.read;
  // A read without its stale form made in advance is one report's own, and small.
  const auto stale = j.fresh || r.stale ? std::pair<std::string, std::string>()
                                        : membersAround(r.states, &kUnknown);
  const std::string& before = j.fresh ? r.freshBefore : r.stale ? r.stale->first : stale.first;
  const std::string& after = j.fresh ? r.freshAfter : r.stale ? r.stale->second : stale.second;
  const bool ready = j.fresh && r.controllerReady && j.reachable;
  std::string head = R"({"schemaVersion":1,"status":)";
  head += ready ? R"("ready")" : R"("degraded")";
  head += R"(,"components":{)";
  // before is never empty: "controller" sorts before "rosbridge".
  std::string middle = R"(,"rosbridge":)";
  middle += j.reachable ? R"("ready")" : R"("offline")";
  if (!after.empty()) middle += ",";
  std::string tail = R"(},"uptimeSeconds":)";
  tail += std::to_string(j.uptime);
  tail += R"(,"observedAt":)";
  if (auto err = json::encode(tail, j.now)) co_return errors::Result<httpcore::Body>{{}, err};
  tail += "}\n";
  // A stale form made here lives only as long as this call: it goes into the one text as well.
  if (before.size() + after.size() <= kSharedAnswerBytes || &before == &stale.first) {
    head.reserve(head.size() + before.size() + middle.size() + after.size() + tail.size());
    head.append(before).append(middle).append(after).append(tail);
    co_return errors::Result<httpcore::Body>{std::move(head), std::nullopt};
  }
  const std::shared_ptr<const void> keep = j.read;
  httpcore::Body body({httpcore::Body::own(std::move(head)), piece(keep, before),
                       httpcore::Body::own(std::move(middle)), piece(keep, after),
                       httpcore::Body::own(std::move(tail))});
  co_return errors::Result<httpcore::Body>{std::move(body), std::nullopt};
}

asio::awaitable<std::shared_ptr<const FileProvider::Prepared>> FileProvider::read(
    const std::shared_ptr<cancel::Context>& ctx) {
  if (worker_ == nullptr) co_return prepare(readSnapshot(Path), nullptr, false, {});
  const std::shared_ptr<Reads> reads = reads_;
  if (!reads->flight && !reads->large) {
    auto got = readSnapshot(Path, kQuickSnapshotBytes);
    if (!got.error || !files::isTooLarge(*got.error, Path, kQuickSnapshotBytes)) {
      co_return prepare(std::move(got), worker_, false, {});
    }
    reads->large = true;
  }

  std::shared_ptr<Flight> flight = reads->flight;
  if (flight) {
    std::lock_guard lock(flight->mu);
    if (flight->dropped) {
      flight = nullptr;
    } else {
      ++flight->waiting;
    }
  }
  const auto executor = co_await asio::this_coro::executor;
  if (!flight) {
    flight = std::make_shared<Flight>();
    flight->waiting = 1;
    // The work guard keeps the thread of the reports running until the result is back.
    auto back = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    std::shared_ptr<const Prepared> previous = reads->last.lock();
    const bool started =
        worker_->post([flight, reads, back, previous, path = Path, worker = worker_]() mutable {
          {
            std::lock_guard lock(flight->mu);
            flight->dropped = flight->waiting == 0;
          }
          std::shared_ptr<const Prepared> result;
          bool large = false;
          if (!flight->dropped) {
            try {
              auto data = files::readRegularFile(path, kMaxSnapshotBytes);
              if (!data.ok()) {
                large = files::isTooLarge(*data.error, path, kMaxSnapshotBytes);
                result = prepare({{}, data.error}, worker, true, {});
              } else if (previous && previous->bytesRead == data.value) {
                large = true;
                result = std::move(previous);
              } else {
                large = data.value.size() > kQuickSnapshotBytes;
                auto decoded = decodeSnapshot(data.value);
                result = prepare(std::move(decoded), worker, true, std::move(data.value));
              }
            } catch (...) {
              // Out of memory, most likely: nothing more is made here; every waiting report
              // counts the read as failed.
              result = nullptr;
            }
            previous = nullptr;  // released here, off the serving thread
          }
          asio::post(back, [flight, reads, result = std::move(result), large]() mutable {
            if (reads->flight == flight) reads->flight = nullptr;
            if (result) {
              reads->large = large;
              reads->last = result;
            }
            flight->result = std::move(result);
            for (const auto& wake : flight->wakes) wake->cancel();
            flight->wakes.clear();
          });
        });
    if (!started) {
      co_return prepare({{}, errors::Error("no thread to read the snapshot")}, nullptr, false, {});
    }
    reads->flight = flight;
  }

  auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  flight->wakes.push_back(wake);
  // A report whose client has gone stops waiting; once none waits, the read is not started.
  if (ctx) ctx->asyncWait([wake](const boost::system::error_code&) { wake->cancel(); });
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  if (flight->result) co_return flight->result;
  {
    std::lock_guard lock(flight->mu);
    --flight->waiting;
  }
  co_return prepare({{}, errors::Error("report cancelled")}, nullptr, false, {});
}

std::string probeAddress(const std::string& host, const std::string& port) {
  return tcpconnect::joinHostPort(host, port);
}

asio::awaitable<errors::MaybeError> FileProvider::probe(std::shared_ptr<cancel::Context> ctx,
                                                        std::string host, std::string port) {
  co_return co_await tcpconnect::connectAndClose(probeAddress(host, port), DialTimeout,
                                                 std::move(ctx));
}

}  // namespace velmora::health
