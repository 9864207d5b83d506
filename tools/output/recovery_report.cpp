/*
 * Reports a region's recovery as text or JSON from the same plan and run, with result_name giving
 * both the same word for the outcome. The plan says what was decided, the run how far it got: its
 * done count splits the steps into finished and unfinished ones.
 */
#include "output/recovery_report.hpp"

#include <string>

namespace zrqsm_tool {
namespace {

std::string result_name(const RegionRecovery& r) {
  // The plan's outcome comes first, since a run's result means something only if the plan was to
  // recover.
  if (r.plan.outcome != Outcome::recover) {
    return outcome_name(r.plan.outcome);
  }
  if (r.dryRun) {
    return "would recover";
  }
  return r.run.failure.empty() ? "recovered" : "stopped";
}

}  // namespace

bool failed(const RegionRecovery& r) {
  // Outcomes other than refused count as success, even when there was nothing to recover.
  return r.plan.outcome == Outcome::refused || !r.run.failure.empty();
}

void write_recovery_text(FILE* out, const RegionRecovery& r) {
  std::fprintf(out, "Region %d (%d): %s%s\n", r.region.number, r.region.id, result_name(r).c_str(),
               r.plan.orphaned ? " (no process attached)" : "");
  for (std::size_t i = 0; i < r.plan.steps.size(); ++i) {
    // Steps are done in order, so with done at 2 of 3 steps the labels are "done", "done", "not
    // done".
    const char* label = r.dryRun ? "plan" : i < r.run.done ? "done" : "not done";
    std::fprintf(out, "    %s: %s\n", label, r.plan.steps[i].text.c_str());
  }
  if (!r.run.failure.empty()) {
    std::fprintf(out, "    stopped: %s; run it again\n", r.run.failure.c_str());
  }
  for (const std::string& refusal : r.plan.refusals) {
    std::fprintf(out, "    refused: %s\n", refusal.c_str());
  }
  for (const std::string& note : r.plan.notes) {
    std::fprintf(out, "    note: %s\n", note.c_str());
  }
  for (const std::string& note : r.run.notes) {
    std::fprintf(out, "    note: %s\n", note.c_str());
  }
}

Json recovery_json(const RegionRecovery& r) {
  Json steps = Json::array();
  for (std::size_t i = 0; i < r.plan.steps.size(); ++i) {
    steps.push_back({{"text", r.plan.steps[i].text}, {"done", !r.dryRun && i < r.run.done}});
  }
  // An empty list becomes an empty array, not null. Plan notes precede run notes, as in the text.
  Json notes = r.plan.notes;
  for (const std::string& note : r.run.notes) {
    notes.push_back(note);
  }
  return {{"region", r.region.number},
          {"id", r.region.id},
          {"result", result_name(r)},
          {"orphaned", r.plan.orphaned},
          {"steps", steps},
          {"stopped", r.run.failure.empty() ? Json(nullptr) : Json(r.run.failure)},
          {"refusals", r.plan.refusals},
          {"notes", notes}};
}

}  // namespace zrqsm_tool
