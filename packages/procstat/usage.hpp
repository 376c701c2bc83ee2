#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.hpp"

namespace procstat {

// Usage is what the kernel tells a process about its own resources, in base units; a field is
// absent when its source could not be read.
struct Usage {
  std::optional<double> cpuSeconds;  // user and system time
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<double> openFds;
  std::optional<double> maxFds;  // the soft limit; absent when unlimited
};

// Stat holds the fields of /proc/<pid>/stat that Usage needs, in the kernel's units.
struct Stat {
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t startTicks = 0;  // clock ticks after boot
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentPages = 0;
};

// parseStat reads the text of /proc/<pid>/stat; the command name may hold any bytes, parentheses
// and blanks included.
errors::Result<Stat> parseStat(std::string_view text);

// parseMaxOpenFiles reads the soft "Max open files" limit from the text of /proc/<pid>/limits;
// nullopt stands for "unlimited".
errors::Result<std::optional<std::uint64_t>> parseMaxOpenFiles(std::string_view text);

// openDescriptors counts the calling process's open descriptors, when /proc/self/fd can be read.
std::optional<long> openDescriptors();

// readSelf reads the calling process's usage from /proc/self alone, which a sandbox that hides
// the rest of /proc (systemd's ProcSubset=pid) still shows.
Usage readSelf();

}  // namespace procstat
