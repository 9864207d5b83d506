#include "sample/library_dump.hpp"

#include "ipc/record_table.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace zrqsm_tool {
namespace {

// Runs `write` on a memory stream and returns what it wrote.
template <class Write>
std::string captured(Write write) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  if (stream == nullptr) {
    return {};
  }
  write(stream);
  std::fclose(stream);
  std::string result(text, size);
  std::free(text);
  return result;
}

// The library's own full dump of a copy of the area, through a handle made here; a dump only
// reads, and it reads the semaphore values from the set itself.
std::string full_dump(const RegionState& state, const LIB_SHARED_MEM_IFACE_MANAGMENT& area) {
  LIB_SHARED_MEM_IFACE_HANDLE handle{};
  handle.projId = state.region.id;
  handle.semId = state.set ? state.set->id : -1;
  handle.shmId = state.segment->id;
  handle.pManagment = const_cast<LIB_SHARED_MEM_IFACE_MANAGMENT*>(&area);
  return captured([&](FILE* stream) {
    zrq_shared_memory_interface_write_statistic_and_debuginfos(&handle, stream);
  });
}

// A caller name's stand-in in the dump: the group separator, the table's letter, the record's
// two-digit number, the separator again.
constexpr std::size_t kMarkerLength = 5;
static_assert(LIB_SHARED_MEM_IFACE_WRITER_INFOS <= 100 && LIB_SHARED_MEM_IFACE_READER_INFOS <= 100,
              "a record's number takes two digits in its marker");
using MarkedNames = std::map<std::string, std::string>;  // marker, the name it stands for

// The caller names of the used records of one table, each replaced by a marker that holds no
// text from the area.
void mark_names(LIB_SHARED_MEM_IFACE_DEBUG_INFO* table, int count, char table_letter,
                MarkedNames& names) {
  const int used = static_cast<int>(zrqsm::used_records(table, count).size());
  for (int i = 0; i < used; ++i) {
    char marker[16];  // room for any int, though the numbers stay below 100
    std::snprintf(marker, sizeof marker, "\x1d%c%02d\x1d", table_letter, i);
    names.emplace(marker, std::string(table[i].callerName,
                                      strnlen(table[i].callerName, sizeof table[i].callerName)));
    std::memset(table[i].callerName, 0, sizeof table[i].callerName);
    std::memcpy(table[i].callerName, marker, kMarkerLength);
  }
}

// `marked` with each marker replaced by its name, in one pass, so that a name is never searched
// for markers itself; where each name landed goes to `names`.
void write_dump(RegionState& state, const std::string& marked, const MarkedNames& names) {
  std::string& text = state.dump;
  for (std::size_t at = 0; at < marked.size();) {
    const auto name =
        marked[at] == '\x1d' ? names.find(marked.substr(at, kMarkerLength)) : names.end();
    if (name != names.end()) {
      state.foreignText.push_back({text.size(), name->second.size()});
      text += name->second;
      at += kMarkerLength;
    } else {
      text += marked[at++];
    }
  }
}

// The dump from one run of the library's full dump, of a copy whose caller names are markers,
// so that every name's place in it is known, whatever bytes the name holds.
}  // namespace

void write_full_dump(RegionState& state, LIB_SHARED_MEM_IFACE_MANAGMENT area) {
  MarkedNames names;
  mark_names(area.writerInfos, LIB_SHARED_MEM_IFACE_WRITER_INFOS, 'w', names);
  mark_names(area.readerInfos, LIB_SHARED_MEM_IFACE_READER_INFOS, 'r', names);
  write_dump(state, full_dump(state, area), names);
}

std::string semaphore_values_dump(int semId) {
  return captured(
      [&](FILE* stream) { zrq_shared_memory_interface_write_semvalues_file(semId, stream); });
}

}  // namespace zrqsm_tool
