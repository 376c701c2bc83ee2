/*
 * Keeps the latest report of each diagnostic status and folds the reports into one state per
 * component. hear files a status under the component that componentFor picks, and verdicts works
 * out the worst fresh state on each read; states and stateChanges build on that result. Freshness
 * depends only on the now passed in, so a status can go stale without any call to hear.
 * ruleStatuses_ must equal the number of entries in statuses_ with ruleNamed set, while
 * components_ only grows.
 */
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

// Only a reference to the settings is kept, so they must outlive the board.
Board::Board(const Settings& settings) : settings_(settings) {
  for (const Rule& rule : settings.rules) components_.insert(rule.component);
}

void Board::forgetStale(Clock::time_point now) {
  std::erase_if(statuses_, [&](const auto& entry) {
    // The comparison is strict, as in verdicts: with a staleAfter of 5 s, a status exactly 5 s old
    // stays and one 1 ns older goes.
    const bool stale = now - entry.second.at > settings_.staleAfter;
    if (stale && entry.second.ruleNamed) --ruleStatuses_;
    return stale;
  });
}

std::size_t Board::hear(const std::vector<Status>& statuses, Clock::time_point now) {
  std::size_t left = 0;
  // One sweep per call is enough, since every status in the message shares the same now.
  bool pruned = false;
  for (const Status& status : statuses) {
    auto it = statuses_.find(status.name);
    if (it != statuses_.end()) {
      // The rules never change, so a status keeps the component it was first given.
      it->second.state = status.state;
      it->second.at = now;
      it->second.message = status.message;
      continue;
    }
    std::optional<std::string> component = componentFor(status.name, settings_);
    // An ignored status is not counted as left out.
    if (!component) continue;
    const bool ruleNamed = settings_.ruleNames(*component);
    // Another component's status is its component's only one (it bears the status's name), so
    // the components' bound holds those statuses too; stale ones are forgotten only to make room.
    const bool full =
        ruleNamed ? ruleStatuses_ >= kMaxRuleStatuses
                  : !components_.contains(*component) && components_.size() >= kMaxComponents;
    // Sweeping for other statuses would be useless: their components stay in components_, so no
    // place comes free.
    if (full && !pruned && ruleNamed) {
      forgetStale(now);
      pruned = true;
    }
    // The rule count is read again because the sweep may have lowered it.
    if (ruleNamed ? ruleStatuses_ >= kMaxRuleStatuses : full) {
      ++left;
      continue;
    }
    if (ruleNamed) ++ruleStatuses_;
    // This copy must come before the move below empties component.
    components_.insert(*component);
    statuses_.emplace(status.name,
                      Heard{std::move(*component), status.state, now, status.message, ruleNamed});
  }
  return left;
}

std::map<std::string, Verdict> Board::verdicts(Clock::time_point now) const {
  std::map<std::string, Verdict> out;
  for (const std::string& name : components_) out.emplace_hint(out.end(), name, Verdict{});
  // When each verdict's status was heard, to prefer the latest among equally bad ones.
  std::map<std::string_view, Clock::time_point> decidedAt;
  for (const auto& [name, status] : statuses_) {
    if (now - status.at > settings_.staleAfter) continue;
    Verdict& v = out[status.component];
    // first lets a fresh status in state unknown replace the default verdict, which has the same
    // state but names no status.
    auto [at, first] = decidedAt.try_emplace(status.component, status.at);
    const bool worse = first || status.state > v.state;
    // Equal times fall back to the smaller name, so the result doesn't depend on the hash map's
    // order.
    const bool sameButLater =
        !first && status.state == v.state &&
        (status.at > at->second || (status.at == at->second && name < v.status));
    if (!worse && !sameButLater) continue;
    v.state = status.state;
    v.status = name;
    v.message = status.message;
    at->second = status.at;
  }
  return out;
}

std::vector<ChangeLine> stateChanges(const std::map<std::string, State, std::less<>>& told,
                                     const std::map<std::string, Verdict>& verdicts,
                                     std::chrono::seconds staleAfter, std::size_t limit) {
  std::vector<ChangeLine> out;
  for (const auto& [name, verdict] : verdicts) {
    // Components past the limit are not compared at all, so the caller's told states must stay
    // unchanged for them.
    if (out.size() >= limit) break;
    const auto it = told.find(name);
    const State from = it == told.end() ? State::unknown : it->second;
    if (from == verdict.state) continue;
    std::string message = verdict.status.empty()
                              ? "no status heard for " + std::to_string(staleAfter.count()) + " s"
                              : verdict.message;
    out.push_back({name, from, verdict.state, verdict.status, std::move(message)});
  }
  return out;
}

std::map<std::string, std::string> Board::states(Clock::time_point now) const {
  std::map<std::string, std::string> out;
  for (const auto& [name, verdict] : verdicts(now)) {
    out.emplace_hint(out.end(), name, stateName(verdict.state));
  }
  return out;
}

}  // namespace velmora::diagnostics
