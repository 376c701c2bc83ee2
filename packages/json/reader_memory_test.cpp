// Checks how much heap memory decoding takes beyond the document itself. The global allocation
// functions of this test program are replaced by counting ones for that purpose.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* countedAlloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = liveBytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  liveBytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace memorytest {

struct Padded {
  std::string Text;
  std::uint16_t Port = 0;
  std::optional<std::vector<std::int32_t>> Nums;
};

constexpr auto jsonFields(const Padded*) {
  return std::make_tuple(json::field("text", &Padded::Text), json::field("port", &Padded::Port),
                         json::field("nums", &Padded::Nums));
}

}  // namespace memorytest

namespace json {
namespace {

// repeated joins count copies of item with commas.
std::string repeated(std::string_view item, std::size_t count) {
  std::string out;
  out.reserve((item.size() + 1) * count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

TEST(DecodeMemoryTest, PeakDoesNotGrowWithIgnoredValues) {
  struct Case {
    const char* name;
    std::string doc;
    std::string wantError;  // empty when the document is accepted
    bool copied;            // the document is patched on a copy before parsing
  };
  constexpr std::size_t kValues = 2'000'000;
  constexpr std::size_t kSlack = 64 * 1024;
  const Case cases[] = {
      {"small numbers under an ignored key",
       R"({"port":80,"pad":[)" + repeated("0", kValues) + "]}", "", false},
      {"small objects under an ignored key",
       R"({"pad":[)" + repeated(R"({"text":"t","nums":[1]})", kValues / 4) + R"(],"port":80})", "",
       false},
      {"an unpaired surrogate escape beside the padding",
       R"({"text":"\ud800","pad":[)" + repeated("null", kValues) + "]}", "", true},
      {"a huge array where a string belongs", R"({"text":[)" + repeated("0", kValues) + "]}",
       "text: expected a string, got an array", false},
      {"a decoding fault before the padding",
       R"({"port":"x","pad":[)" + repeated("true", kValues) + "]}",
       "port: expected an integer from 0 to 65535, got a string", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memorytest::Padded record;
    const std::size_t before = liveBytes.load();
    peakBytes.store(before);
    const auto err = decode(c.doc, record);
    const std::size_t extra = peakBytes.load() - before;
    if (c.wantError.empty()) {
      ASSERT_FALSE(err.has_value()) << err->text();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text(), c.wantError);
    }
    // Values that the record does not take cost nothing; only a document with an unpaired
    // surrogate escape is copied once, to be patched before parsing.
    const std::size_t limit = (c.copied ? c.doc.size() : 0) + kSlack;
    EXPECT_LE(extra, limit) << "peak extra heap " << extra << " bytes for a document of "
                            << c.doc.size() << " bytes";
  }
}

}  // namespace
}  // namespace json
