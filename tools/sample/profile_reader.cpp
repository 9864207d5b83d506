/*
 * Finds the profile's segment by key, copies its table and decodes the copy into rows. The steps
 * run from outside in: the size is settled before attaching, and the header before any row is
 * decoded. The first failure ends the read, with a failed call reported in the error and a table
 * of another layout in the distrust. A profile that does not exist sets neither and stays not
 * found.
 */
#include "sample/profile_sample.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace zrqsm_tool {
namespace {

namespace profile = zrqsm::profile;

ProfileTiming timing_of(const profile::Timing& timing) {
  ProfileTiming t;
  t.count = timing.count;
  // Each 64-bit time is stored as two halves. The high one is widened before the shift, so high 1
  // and low 5 give 4294967301.
  t.totalNs = (std::uint64_t{timing.totalHigh} << 32U) | timing.totalLow;
  t.maxNs = (std::uint64_t{timing.maxHigh} << 32U) | timing.maxLow;
  for (std::size_t b = 0; b < t.buckets.size(); ++b) {
    t.buckets[b] = timing.buckets[b];
  }
  return t;
}

std::string name_of(const profile::Row& row) {
  std::size_t length = 0;
  // A name that fills its array has no NUL, so the array's size ends the search too.
  while (length < row.name.size() && row.name[length] != '\0') {
    ++length;
  }
  return {row.name.data(), length};
}

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string distrust_of(const profile::Header& header) {
  // Sizes and counts are compared as well as the magic and version, because the rows are read
  // through this build's structs and another layout would be misread.
  if (header.magic != profile::kMagic || header.version != profile::kVersion ||
      header.headerSize != sizeof(profile::Header) || header.rowSize != sizeof(profile::Row) ||
      header.rowCount != static_cast<std::uint32_t>(profile::kRowCount) ||
      header.bucketCount != static_cast<std::uint32_t>(profile::kBuckets)) {
    return "its header is not the library's";
  }
  return {};
}

}  // namespace

std::vector<ProfileRow> profile_rows(const profile::Table& table) {
  std::vector<ProfileRow> rows;
  for (const profile::Row& row : table.rows) {
    const bool named = row.state == profile::kNamed;
    // Both tests must pass: a known state with an unknown role is skipped like an unused row.
    if ((!named && row.state != profile::kOther) ||
        (row.role != profile::kReader && row.role != profile::kWriter)) {
      continue;
    }
    ProfileRow r;
    r.name = named ? name_of(row) : std::string();
    r.other = !named;
    r.role = row.role == profile::kReader ? Role::reader : Role::writer;
    r.locks = row.locks;
    r.refused = row.refused;
    r.timedOut = row.timedOut;
    r.wait = timing_of(row.wait);
    r.hold = timing_of(row.hold);
    rows.push_back(r);
  }
  return rows;
}

ProfileState read_profile(const Region& region) {
  ProfileState state;
  state.region = region;
  const key_t key = ftok(key_path(), profile::key_project(region.id));
  // Without a key shmget is not called, so errno below still belongs to ftok.
  const int shmId = key == -1 ? -1 : shmget(key, 0, 0);
  if (shmId == -1) {
    if (errno != ENOENT) {
      state.error = failure(key == -1 ? "ftok" : "shmget");
    }
    return state;
  }
  state.found = true;
  shmid_ds facts{};
  if (shmctl(shmId, IPC_STAT, &facts) != 0) {
    state.error = failure("shmctl IPC_STAT");
    return state;
  }
  // Checked before the attachment, since the copy below takes a whole table from it.
  if (facts.shm_segsz != profile::kTableSize) {
    state.distrust = "its size is not the library's";
    return state;
  }
  void* base = shmat(shmId, nullptr, SHM_RDONLY);
  if (reinterpret_cast<std::intptr_t>(base) == -1) {  // shmat's (void*)-1
    state.error = failure("shmat");
    return state;
  }
  // One copy, read once: whatever writers do meanwhile, every check below sees the same bytes.
  const auto table = std::make_unique<profile::Table>();
  std::memcpy(table.get(), base, sizeof(profile::Table));
  shmdt(base);
  state.distrust = distrust_of(table->header);
  // A distrusted table yields no rows, and its reset count stays 0.
  if (state.distrust.empty()) {
    state.rows = profile_rows(*table);
    state.resets = table->header.resets;
  }
  return state;
}

}  // namespace zrqsm_tool
