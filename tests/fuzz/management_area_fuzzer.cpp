// libFuzzer target: a management area made of the input's first 1344 bytes, as a peer that
// wrote garbage or a torn write could leave it, then trace calls and every dump over it. The
// area is a heap block of exactly its size, so any read or write beside it is reported.
//
// Input: [1344 bytes of area][operations...]. Each operation is 4 bytes: what (which call,
// which table, which name), semaphore, depth and kind (the last two signed bytes). A "name from
// input" takes a length byte and that many bytes after the operation.
#include <zrq_shared_memory_interface.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Area = LIB_SHARED_MEM_IFACE_MANAGMENT;
using Record = LIB_SHARED_MEM_IFACE_DEBUG_INFO;

FILE* g_sink = nullptr;
int g_crashLogOpen = 0;

// Literal names, as real callers pass them: one short, one of exactly 38 characters, one longer.
const char* const kNames[] = {"reader", "zrq_shared_memory_interface_unregister",
                              "a caller name that is longer than any record can hold"};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string text(std::size_t length) {
    const std::size_t n = std::min(length, size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void require(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

void dump_all(Area* area) {
  const LIB_SHARED_MEM_IFACE_HANDLE handle = {reinterpret_cast<unsigned char*>(area) + sizeof(Area),
                                              LIB_SHARED_MEM_IFACE_REGION_1,
                                              1,
                                              -1,
                                              -1,
                                              0,
                                              0,
                                              area};
  zrq_shared_memory_interface_write_statistic_and_debuginfos(&handle, g_sink);
  zrq_shared_memory_interface_debug_write_file(g_sink, area->writerInfos);
  zrq_shared_memory_interface_write_crashlog(&handle, 0);
  zrq_shared_memory_interface_debug_write_crashlog(area->writerInfos);
  LIB_SHARED_MEM_IFACE_STATS stats{};
  require(zrq_shared_memory_interface_get_stats(&handle, &stats) == ZRQSM_OK);
  require(std::memcmp(&stats, &area->stats, sizeof stats) == 0);
}

// A record found or claimed lies inside the table it was searched in.
void search(const char* name, Record* first, int count) {
  const Record* found =
      zrq_shared_memory_interface_debug_search_or_create_element(name, first, count);
  require(found == nullptr || (found >= first && found < first + count));
}

void run_operation(Area* area, Input& in, std::vector<std::unique_ptr<char[]>>& names) {
  const std::uint8_t what = in.byte();
  const auto sema = static_cast<std::int32_t>(in.byte());
  const auto depth = static_cast<std::int32_t>(static_cast<std::int8_t>(in.byte()));
  const auto kind = static_cast<std::int32_t>(static_cast<std::int8_t>(in.byte()));
  const char* name = nullptr;
  switch ((what >> 2) & 3) {
    case 0:
    case 1:
      name = kNames[what % 3];
      break;
    case 2: {
      // Exactly the bytes of the name and its NUL.
      const std::string text = in.text(in.byte() % 64);
      names.push_back(std::make_unique<char[]>(text.size() + 1));
      std::memcpy(names.back().get(), text.c_str(), text.size() + 1);
      name = names.back().get();
      break;
    }
    default:
      name = nullptr;  // matches a free record without claiming it
  }
  switch (what >> 4) {
    case 0:
    case 1:
    case 2:
      zrq_shared_memory_interface_debug_trace_reader(name, sema, depth, area->writerInfos, kind);
      break;
    case 3:
    case 4:
    case 5:
      zrq_shared_memory_interface_debug_trace_writer(name, sema, depth, area->writerInfos, kind);
      break;
    case 6:
      search(name, area->readerInfos, 1 + sema % LIB_SHARED_MEM_IFACE_READER_INFOS);
      break;
    case 7:
      // The debug area as one table of all twenty records is still inside the area.
      search(name, area->writerInfos,
             1 + sema % (LIB_SHARED_MEM_IFACE_WRITER_INFOS + LIB_SHARED_MEM_IFACE_READER_INFOS));
      break;
    case 8:
      zrq_shared_memory_interface_debug_write_infos(
          &area->writerInfos[static_cast<unsigned>(kind) % 4], kind, sema, depth);
      break;
    case 9:
      zrq_shared_memory_interface_debug_write_infos(
          &area->readerInfos[static_cast<unsigned>(kind) % 16], kind, sema, depth);
      break;
    default:
      dump_all(area);
  }
}

// The debug initialisation sets every semas byte and touches nothing else.
void check_debug_initialize(Area* area) {
  auto expected = std::make_unique<Area>(*area);
  for (Record& r : expected->writerInfos) std::memset(r.semas, TRACE_NO_SEMA, sizeof r.semas);
  for (Record& r : expected->readerInfos) std::memset(r.semas, TRACE_NO_SEMA, sizeof r.semas);
  zrq_shared_memory_interface_debug_initialize(area->writerInfos);
  require(std::memcmp(area, expected.get(), sizeof(Area)) == 0);
}

}  // namespace

// A crash log that formats everything it is given and keeps nothing.
extern "C" int opencrashlog(unsigned long) {
  ++g_crashLogOpen;
  return 0;
}
// printf-like, as the platform's crashlog.h declares it.
extern "C" __attribute__((format(printf, 1, 2))) int appendtocrashlog(const char* format, ...) {
  require(g_crashLogOpen >= 0);
  va_list args;
  va_start(args, format);
  std::vfprintf(g_sink, format, args);
  va_end(args);
  return 0;
}
extern "C" int closecrashlog(void) {
  --g_crashLogOpen;
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_sink = std::fopen("/dev/null", "w");
  g_LIB_SHARED_MEM_IFACE_LoggingFD = g_sink;  // GETALL on set -1 fails and logs
  return g_sink == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto area = std::make_unique<Area>();
  std::memset(area.get(), 0, sizeof(Area));
  const std::size_t areaBytes = std::min(size, sizeof(Area));
  std::memcpy(area.get(), data, areaBytes);

  dump_all(area.get());
  Input ops(data + areaBytes, size - areaBytes);
  std::vector<std::unique_ptr<char[]>> names;
  for (int n = 0; n < 256 && !ops.empty(); ++n) {
    run_operation(area.get(), ops, names);
  }
  dump_all(area.get());
  check_debug_initialize(area.get());
  require(g_crashLogOpen == 0);
  return 0;
}
