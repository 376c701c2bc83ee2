#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "errors/error.hpp"
#include "walltime/time.hpp"

namespace velmora::diagnostics {

// encodeSnapshot is the snapshot file for these component states observed at now: one JSON
// object and a line feed, in the form the agent's reader takes.
std::string encodeSnapshot(const std::map<std::string, std::string>& components,
                           walltime::Time now);

// replaceFile makes content the whole of the file at path in one step: it is written to a new
// file in the same folder, which is then renamed over path, so that a reader sees either the old
// file or the new one, never a part. The file may be read by anyone (mode 0644). Errors name the
// failed step and the path, as "create /run/x/.health.json.a1b2c3: permission denied".
errors::MaybeError replaceFile(const std::string& path, const std::string& content);

// removeLeftovers removes the new files that replaceFile left beside path when the process was
// killed between creating one and renaming it (".health.json.a1b2c3" beside "health.json"), and
// returns how many it removed. The writer calls it once at start: the folder is kept across
// restarts and in memory, so a leftover would otherwise stay for good.
std::size_t removeLeftovers(const std::string& path);

}  // namespace velmora::diagnostics
