/*
 * Lists the built-in areas in three constant tables and hands each out as a span. Table order is
 * the order callers see, so moving an entry changes it. The entries are functions returning a
 * declaration, so listing an area here does not build it.
 */
#include "areas/builtin.h"

#include "areas/info.h"
#include "areas/pg_locks.h"
#include "areas/pg_recovery.h"
#include "areas/pg_replication_slots.h"
#include "areas/pg_size.h"
#include "areas/pg_stat_activity.h"
#include "areas/pg_stat_bgwriter.h"
#include "areas/pg_stat_database.h"
#include "areas/pg_stat_replication.h"
#include "areas/pg_stat_user_indexes.h"
#include "areas/pg_stat_user_tables.h"
#include "areas/pg_wal.h"
#include "areas/pg_wraparound.h"

namespace areas {

namespace {

constexpr DeclaredFn kCore[] = {
    Declare<kInfoArea>,        Declare<kActivityArea>,   Declare<kBgwriterArea>,
    Declare<kDatabaseArea>,    Declare<kUserTablesArea>, Declare<kUserIndexesArea>,
    Declare<kReplicationArea>, Declare<kLocksArea>,      Declare<kSizesArea>,
};

// Kept apart from the core table so that a caller can leave these out.
constexpr DeclaredFn kExtended[] = {
    Declare<kWraparoundArea>,
    Declare<kWalArea>,
    Declare<kReplicationSlotsArea>,
    Declare<kRecoveryArea>,
};

// What is read of each other database, in the order of the areas above.
constexpr DeclaredFn kEachDatabase[] = {
    Declare<kUserTablesArea>,
    Declare<kUserIndexesArea>,
    Declare<kTableSizesArea>,
};

}  // namespace

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const DeclaredFn> CoreAreas() {
  return kCore;
}

std::span<const DeclaredFn> ExtendedAreas() {
  return kExtended;
}

// This table has kTableSizesArea where the core one has kSizesArea.
std::span<const DeclaredFn> EachDatabaseAreas() {
  return kEachDatabase;
}

}  // namespace areas
