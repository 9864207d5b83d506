/*
 * Builds the answer as a tree of JSON values and turns it into text in one last step. region_json
 * assembles a region's object from the helpers above it, answer_json puts the array of regions
 * beside facts about the tool, and print_answer writes the result. Absence is stated, not left
 * out: a semaphore set or segment that is not there becomes an object with exists false, an
 * unrecorded process or an absent management area becomes null. Record tables and the dump enter
 * the tree unescaped, so it can hold invalid UTF-8 until it is printed.
 */
#include "output/json_report.hpp"

#include "ipc/record_table.hpp"
#include "output/finding_text.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace zrqsm_tool {
namespace {

using json = Json;

// Pads with zeros to eight hex digits, so key 0x1234 gives "0x00001234"; prefix, digits and
// terminator take 11 of the 16 bytes.
std::string key_text(key_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(key));
  return text;
}

json process_json(const ProcessRef& process) {
  // An unrecorded process is null as a whole; a recorded one whose pid is zero or less keeps its
  // state and gets only a null pid.
  if (!process.recorded) {
    return nullptr;
  }
  return {{"pid", process.pid > 0 ? json(process.pid) : json(nullptr)},
          {"running", process.state == ProcessState::running},
          {"state", process_state_name(process.state)}};
}

json ownership_json(const Ownership& o) {
  return {{"uid", o.uid},
          {"gid", o.gid},
          {"creatorUid", o.creatorUid},
          {"creatorGid", o.creatorGid},
          {"mode", mode_text(o.mode)}};
}

json semaphore_set_json(const RegionState& region) {
  if (!region.set) {
    return {{"exists", false}};
  }
  json semaphores = json::array();
  for (int i = 0; i < kSemaphoreCount; ++i) {
    const SemaphoreState& s = region.set->semaphores[i];
    semaphores.push_back({{"number", i},
                          {"name", kSemaphoreNames[i]},
                          {"value", s.value},
                          {"waiters", s.waiters},
                          {"last", process_json(s.last)}});
  }
  return {{"exists", true},
          {"id", region.set->id},
          {"setUp", region.set->set_up()},
          {"changed", region.set->changed},
          {"lastOperation", region.set->lastOperation},
          {"ownership", ownership_json(region.set->ownership)},
          {"semaphores", semaphores}};
}

json segment_json(const RegionState& region) {
  if (!region.segment) {
    return {{"exists", false}};
  }
  const SegmentState& s = *region.segment;
  return {{"exists", true},
          {"id", s.id},
          {"size", s.size},
          {"attachments", s.attachments},
          {"creator", process_json(s.creator)},
          {"lastAttach", process_json(s.lastAttach)},
          {"ownership", ownership_json(s.ownership)},
          {"readUnderRegistrationLock", region.readUnderRegistrationLock}};
}

json stats_json(const LIB_SHARED_MEM_IFACE_STATS& s) {
  return {{"readerLock", s.readerLock},
          {"readerUnlock", s.readerUnlock},
          {"readerAbort", s.readerAbort},
          {"maxReader", s.maxReader},
          {"writerTryCnt", s.writerTryCnt},
          {"writerTrySucc", s.writerTrySucc},
          {"writerTryBusy", static_cast<std::int32_t>(s.writerTryBusy)},
          {"writerLock", s.writerLock},
          {"writerUnlock", s.writerUnlock},
          {"writerUnlockBefore", s.writerUnlockBefore},
          {"readerUnexpected", s.readerUnexpected}};
}

// The used records of one table, as the dump lists them.
json records_json(const LIB_SHARED_MEM_IFACE_DEBUG_INFO* table, int count) {
  json records = json::array();
  int number = 0;
  // The name's length is capped at the field's size, because a name that fills the field has no
  // terminating zero. The number counts listed records from 1 and is not an index into the table.
  for (const LIB_SHARED_MEM_IFACE_DEBUG_INFO& r : zrqsm::used_records(table, count)) {
    records.push_back(
        {{"number", ++number},
         {"caller", std::string(r.callerName, strnlen(r.callerName, sizeof r.callerName))},
         {"lockCnt", r.lockCnt},
         {"unlockCnt", r.unlockCnt},
         {"tryCnt", r.tryCnt},
         {"busyCnt", r.busyCnt},
         {"semas", {r.semas[0], r.semas[1], r.semas[2], r.semas[3]}}});
  }
  return records;
}

json management_json(const RegionState& region) {
  if (!region.management) {
    return nullptr;
  }
  const LIB_SHARED_MEM_IFACE_MANAGMENT& m = *region.management;
  return {{"readerCount", m.readerCount},
          {"writerActive", m.writerActive},
          {"userCount", m.userCount},
          {"stats", stats_json(m.stats)},
          {"writers", records_json(m.writerInfos, LIB_SHARED_MEM_IFACE_WRITER_INFOS)},
          {"readers", records_json(m.readerInfos, LIB_SHARED_MEM_IFACE_READER_INFOS)}};
}

json verdict_json(const Verdict& verdict) {
  json findings = json::array();
  // A negative semaphore means the finding concerns none and gives null; any other value indexes
  // kSemaphoreNames directly, so it must be below the number of names.
  for (const Finding& f : verdict.findings) {
    findings.push_back(
        {{"severity", severity_name(f.severity)},
         {"semaphore", f.semaphore < 0 ? json(nullptr) : json(kSemaphoreNames[f.semaphore])},
         {"pid", f.pid > 0 ? json(f.pid) : json(nullptr)},
         {"text", finding_text(f)}});
  }
  return {{"state", verdict_name(verdict.state)}, {"findings", findings}};
}

}  // namespace

json region_json(const RegionState& region, const Verdict& verdict) {
  return {{"region", region.region.number},
          {"id", region.region.id},
          {"key", key_text(region.key)},
          {"semaphoreSet", semaphore_set_json(region)},
          {"segment", segment_json(region)},
          {"management", management_json(region)},
          {"dump", region.dump},
          {"errors", region.errors},
          {"verdict", verdict_json(verdict)}};
}

json answer_json(const json& regions, const json& members) {
  json answer = {{"tool", "zrqsm"}, {"version", ZRQSM_VERSION}, {"keyPath", key_path()}};
  // A member with the name of an entry above replaces its value. The regions are set after this
  // merge, so they win over a member called "regions".
  answer.update(members);
  answer["regions"] = regions;
  return answer;
}

void print_answer(const json& answer) {
  // With the library's default strict handler, dump would throw on a name that is not UTF-8, and
  // nothing would be printed.
  std::printf("%s\n", answer.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

}  // namespace zrqsm_tool
