#include "diagnostics/board.hpp"

#include <algorithm>
#include <utility>

namespace velmora::diagnostics {

std::optional<std::string> componentFor(std::string_view statusName, const Settings& settings) {
  const re2::StringPiece name(statusName.data(), statusName.size());
  for (const Rule& rule : settings.rules) {
    if (re2::RE2::PartialMatch(name, *rule.match)) return rule.component;
  }
  if (settings.others == Others::ignore) return std::nullopt;
  return std::string(statusName);
}

Board::Board(const Settings& settings) : settings_(settings) {
  for (const Rule& rule : settings.rules) components_.insert(rule.component);
}

void Board::forgetStale(Clock::time_point now) {
  std::erase_if(statuses_,
                [&](const auto& entry) { return now - entry.second.at > settings_.staleAfter; });
}

std::size_t Board::hear(const std::vector<Status>& statuses, Clock::time_point now) {
  std::size_t left = 0;
  bool pruned = false;
  for (const Status& status : statuses) {
    auto it = statuses_.find(status.name);
    if (it != statuses_.end()) {
      // The rules never change, so a status keeps the component it was first given.
      it->second.state = status.state;
      it->second.at = now;
      continue;
    }
    std::optional<std::string> component = componentFor(status.name, settings_);
    if (!component) continue;
    if (statuses_.size() >= kMaxEntries && !pruned) {
      forgetStale(now);
      pruned = true;
    }
    const bool newComponent = !components_.contains(*component);
    if (statuses_.size() >= kMaxEntries || (newComponent && components_.size() >= kMaxEntries)) {
      ++left;
      continue;
    }
    if (newComponent) components_.insert(*component);
    statuses_.emplace(status.name, Heard{std::move(*component), status.state, now});
  }
  return left;
}

std::map<std::string, std::string> Board::states(Clock::time_point now) const {
  std::map<std::string, State, std::less<>> worst;
  for (const std::string& name : components_) worst.emplace(name, State::unknown);
  std::map<std::string, bool, std::less<>> heard;
  for (const auto& [name, status] : statuses_) {
    if (now - status.at > settings_.staleAfter) continue;
    auto [it, first] = heard.try_emplace(status.component, true);
    State& s = worst[status.component];
    s = first ? status.state : std::max(s, status.state);
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, state] : worst) out.emplace_hint(out.end(), name, stateName(state));
  return out;
}

}  // namespace velmora::diagnostics
