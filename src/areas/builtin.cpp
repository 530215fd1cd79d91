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
    InfoArea,        ActivityArea,    BgwriterArea, DatabaseArea, UserTablesArea,
    UserIndexesArea, ReplicationArea, LocksArea,    SizesArea,
};

constexpr DeclaredFn kExtended[] = {
    WraparoundArea,
    WalArea,
    ReplicationSlotsArea,
    RecoveryArea,
};

}  // namespace

std::span<const DeclaredFn> CoreAreas() {
  return kCore;
}

std::span<const DeclaredFn> ExtendedAreas() {
  return kExtended;
}

}  // namespace areas
