/*
 * Maps a region's shared lock-profile table into this process and keeps its address in the
 * handle's account, from which leave_profile takes it back. Joining first tries to create the
 * segment and otherwise opens the existing one, accepting it only after its status and header have
 * been checked. Failure is silent: the account gets no table and the caller is not told.
 */
#include "region/profile_attach.hpp"

#include "ipc/ipc_objects.hpp"
#include "ipc/own_process.hpp"
#include "ipc/profile_layout.hpp"
#include "lock/holder_account.hpp"
#include "region/registration.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zrqsm {
namespace {

using profile::Table;

// Writes only the header and one catch-all row per role; the other rows keep the zeros a new
// System V segment starts with.
void write_header(Table& table) {
  profile::Header& header = table.header;
  header.version = profile::kVersion;
  header.headerSize = sizeof(profile::Header);
  header.rowSize = sizeof(profile::Row);
  header.rowCount = profile::kRowCount;
  header.bucketCount = profile::kBuckets;
  for (const std::uint32_t role : {profile::kReader, profile::kWriter}) {
    profile::Row& other = table.rows[static_cast<std::size_t>(profile::other_row(role))];
    other.role = role;
    other.state = profile::kOther;
  }
  // Stored last with release order, so a process that acquires the magic also sees the fields and
  // rows written above.
  std::atomic_ref<std::uint32_t>(header.magic).store(profile::kMagic, std::memory_order_release);
}

bool header_fits(const profile::Header& header) {
  return profile::load(header.magic) == profile::kMagic && header.version == profile::kVersion &&
         header.headerSize == sizeof(profile::Header) && header.rowSize == sizeof(profile::Row) &&
         header.rowCount == static_cast<std::uint32_t>(profile::kRowCount) &&
         header.bucketCount == static_cast<std::uint32_t>(profile::kBuckets);
}

Table* attach_table(int shmId) {
  void* base = attach_segment(shmId);
  return base == nullptr ? nullptr : static_cast<Table*>(base);
}

key_t profile_key(const Handle& handle) {
  return make_key(key_path(), profile::key_project(handle.projId));
}

// Removes what lies under the key; false when something is there that stays.
bool remove_found(key_t key) {
  const int found = open_profile_segment(key);
  // Nothing under the key counts as success; any other failure to open returns false, since a
  // segment may still lie there.
  return found == -1 ? last_error_is_missing() : remove_segment(found) == 0;
}

Table* make_or_open(const Handle& handle, bool regionMadeNow) {
  SegmentStatus region;
  if (segment_status(handle.shmId, region) != 0) {
    return nullptr;
  }
  const key_t key = profile_key(handle);
  if (key == -1 || (regionMadeNow && !remove_found(key))) {
    return nullptr;
  }
  if (const int made = create_profile_segment(key, region.mode); made != -1) {
    Table* table = attach_table(made);
    // Left in place, this segment without a header would fail header_fits for later joiners.
    if (table == nullptr) {
      remove_segment(made);
      return nullptr;
    }
    write_header(*table);
    return table;
  }
  const int shmId = last_error_is_exists() ? open_profile_segment(key) : -1;
  SegmentStatus found;
  // Checked before mapping, so header_fits never reads a segment of another size.
  if (shmId == -1 || segment_status(shmId, found) != 0 || found.bytes != profile::kTableSize ||
      found.creatorUid != region.creatorUid || found.mode != region.mode) {
    return nullptr;
  }
  Table* table = attach_table(shmId);
  if (table != nullptr && !header_fits(table->header)) {
    detach_segment(table);
    return nullptr;
  }
  return table;
}

}  // namespace

void join_profile(const Handle& handle, bool regionMadeNow) {
  if constexpr (profile::kEnabled) {
    if (Table* table = make_or_open(handle, regionMadeNow)) {
      accounts().set_profile(&handle, table);
    }
  }
}

void leave_profile(const Handle& handle, bool regionRemoved) {
  const AccountEntry* entry = accounts().find(&handle);
  if (entry == nullptr || entry->profile == nullptr) {
    return;
  }
  // The account drops the pointer before the unmapping, so it never holds a dead address.
  Table* table = entry->profile;
  accounts().set_profile(&handle, nullptr);
  detach_segment(table);
  if (const key_t key = profile_key(handle); regionRemoved && key != -1) {
    remove_found(key);
  }
}

}  // namespace zrqsm
