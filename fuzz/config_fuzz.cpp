// Loads arbitrary bytes as the configuration file; a configuration that loads must load again,
// equal, from its own encoding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "json/writer.hpp"

namespace {

// ConfigFile is one in-memory file that each input is written to, so that Load reads it by path
// the way it reads the real file, without touching a disk.
class ConfigFile {
 public:
  ConfigFile()
      : fd_(memfd_create("velmora-config", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
  }

  const std::string& hold(std::string_view bytes) {
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::perror("config file");
      std::abort();
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ConfigFile file;
  using velmora::config::Config;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  errors::Result<Config> first = velmora::config::Load(file.hold(input));
  if (!first.ok()) {
    if (!(first.value == Config{})) {
      std::fprintf(stderr, "a refused configuration left fields set\n");
      std::abort();
    }
    return 0;
  }
  std::string encoded;
  if (auto err = json::encode(encoded, first.value)) {
    std::fprintf(stderr, "a loaded configuration does not encode: %s\n", err->text().c_str());
    std::abort();
  }
  errors::Result<Config> second = velmora::config::Load(file.hold(encoded));
  if (!second.ok()) {
    std::fprintf(stderr, "a loaded configuration does not reload: %s\nencoded: %s\n",
                 second.error->text().c_str(), encoded.c_str());
    std::abort();
  }
  if (!(second.value == first.value)) {
    std::fprintf(stderr, "a loaded configuration reloads different\nencoded: %s\n",
                 encoded.c_str());
    std::abort();
  }
  return 0;
}
